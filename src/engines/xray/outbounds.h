// The outbound handlers the builder makes: freedom (straight out through the system dialer),
// blackhole (ends every connection at once), the refusing ones (dns, loopback: loaded, refused at
// dispatch) and the proxy handler, which runs a protocol composed over its stream transport.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engines/xray/handler.h"
#include "engines/xray/system_dialer.h"

namespace proto::mux {
class MuxDialer;
}

namespace engines::xray {

class FreedomHandler final : public OutboundHandler {
 public:
  enum class Strategy { kAsIs, kUseIP, kUseIPv4, kUseIPv6 };
  // `redirect`: every connection goes there instead (port 0 keeps the destination's port).
  FreedomHandler(std::string tag, std::shared_ptr<SystemDialer> dialer,
                 std::shared_ptr<net::Resolver> resolver, Strategy strategy,
                 std::optional<net::Destination> redirect);
  const std::string& Tag() const override { return tag_; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;

 private:
  util::Task<util::Result<net::Destination>> target(util::Context ctx, net::Destination dest);
  std::string tag_;
  std::shared_ptr<SystemDialer> dialer_;
  std::shared_ptr<net::Resolver> resolver_;
  Strategy strategy_;
  std::optional<net::Destination> redirect_;
};

class BlackholeHandler final : public OutboundHandler {
 public:
  explicit BlackholeHandler(std::string tag) : tag_(std::move(tag)) {}
  const std::string& Tag() const override { return tag_; }
  // A stream that has ended: reads see the end at once, writes are dropped.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;
  // Datagrams are dropped: the dispatch fails and the dispatcher drops what it carried.
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;

 private:
  std::string tag_;
};

// dns and loopback: they load, so a configuration that lists them runs, and refuse at dispatch.
class RefusingHandler final : public OutboundHandler {
 public:
  RefusingHandler(std::string tag, std::string protocol)
      : tag_(std::move(tag)), protocol_(std::move(protocol)) {}
  const std::string& Tag() const override { return tag_; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;

 private:
  std::string tag_;
  std::string protocol_;
};

// A proxy protocol over its transport. The builder hands over how to open streams and datagrams;
// the handler adds itself to the session's chain, routes around mux for own-carrier sessions and
// reports the first dial error with the server beside it.
class ProxyHandler final : public OutboundHandler {
 public:
  using OpenStream = std::function<util::Task<util::Result<std::shared_ptr<net::StreamConn>>>(
      util::Context, net::Destination)>;
  using OpenPacket = std::function<util::Task<util::Result<std::shared_ptr<net::PacketConn>>>(
      util::Context, net::Destination)>;
  struct Parts {
    std::string tag;
    std::string protocol;
    std::string server;  // host:port, beside errors
    OpenStream stream;   // through mux when mux is on
    OpenStream direct;   // without mux (own-carrier sessions); null: same as stream
    OpenPacket packet;   // null: UDP is not carried
    std::shared_ptr<proto::mux::MuxDialer> mux;
  };
  explicit ProxyHandler(Parts parts) : p_(std::move(parts)) {}
  const std::string& Tag() const override { return p_.tag; }
  void Close() override;
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) override;
  void RetireTransportConnections() override;
  void ReleaseTransportConnections() override;

  const std::string& protocol() const { return p_.protocol; }
  const std::string& server() const { return p_.server; }

 private:
  util::Context muxAware(const util::Context& ctx, const std::shared_ptr<Session>& session) const;
  Parts p_;
  std::atomic<bool> closed_{false};
};

}  // namespace engines::xray
