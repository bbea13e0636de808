// The system dialer: the one place the engine's sockets are made. Every socket, TCP and UDP, comes
// from the socket protector (firewall mark, interface binding), then passes the dialer controller
// (network, address, descriptor) before it connects; every connection made passes the post-dial
// hook.
// An instance holds its own system dialer in a slot, so it can be replaced per instance (tests
// count dials through it; a host may wrap it) without reaching into process-wide state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/env.h"
#include "net/packet.h"
#include "net/stream.h"

namespace net {
class UDPDialer;
}

namespace engines::xray {

// Runs on the new socket before connect; an error abandons the socket and fails the dial.
using DialerController =
    std::function<util::Result<void>(std::string_view network, std::string_view address, int fd)>;
// Sees every connection the system dialer made, with the dial's context.
using PostDialHook =
    std::function<void(const util::Context& ctx, const std::shared_ptr<net::StreamConn>& conn)>;

class SystemDialer : public net::StreamDialer,
                     public net::PacketDialer,
                     public net::PacketListener {
 public:
  // A UDP socket for datagrams to any destination.
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override = 0;
  // A UDP association with one peer (protocols whose relay is one address, like socks5's).
  util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(
      util::Context ctx, net::Destination dest) override = 0;
};

// The default: sockets from the environment's protector, names through its resolver (the core's
// bypass resolver), hooks as set.
class ProtectedSystemDialer final : public SystemDialer {
 public:
  explicit ProtectedSystemDialer(net::Env env);

  void setController(DialerController c);
  void setPostDial(PostDialHook h);

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(
      util::Context ctx, net::Destination dest) override;

  // Sockets this dialer was asked for (TCP dials and UDP sockets).
  std::uint64_t socketRequests() const { return requests_.load(); }

 private:
  DialerController controller() const;
  std::shared_ptr<net::UDPDialer> udpDialer() const;

  net::Env env_;
  mutable std::mutex mu_;
  DialerController controller_;
  PostDialHook postDial_;
  std::atomic<std::uint64_t> requests_{0};
};

// The instance's slot: what its outbounds dial through; the dialer in it can be replaced.
class SystemDialerSlot final : public SystemDialer {
 public:
  explicit SystemDialerSlot(std::shared_ptr<SystemDialer> d) : dialer_(std::move(d)) {}
  void replace(std::shared_ptr<SystemDialer> d);
  std::shared_ptr<SystemDialer> current() const;

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(
      util::Context ctx, net::Destination dest) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SystemDialer> dialer_;
};

}  // namespace engines::xray
