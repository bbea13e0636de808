// Dialers that pick an inner dialer by the destination's IP prefix (longest match), with a
// default for everything else.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <mutex>
#include <vector>

#include "net/packet.h"
#include "net/stream.h"

namespace vorlane {

template <typename Inner>
class IPTable {
 public:
  // `prefix` is an address with an optional "/bits"; false when it does not parse.
  bool Add(std::string_view prefix, std::shared_ptr<Inner> dialer);
  void SetDefault(std::shared_ptr<Inner> dialer) {
    std::lock_guard lock(mu_);
    default_ = std::move(dialer);
  }
  // The dialer for `host` (an IP address, or a name, which only the default serves).
  std::shared_ptr<Inner> lookup(std::string_view host) const;

 private:
  struct Entry {
    boost::asio::ip::address net;
    int bits;
    std::shared_ptr<Inner> dialer;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::shared_ptr<Inner> default_;
};

class IPTableStreamDialer final : public net::StreamDialer, public IPTable<net::StreamDialer> {
 public:
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override;
};

class IPTablePacketDialer final : public net::PacketDialer, public IPTable<net::PacketDialer> {
 public:
  net::Task<net::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(
      net::Context ctx, net::Destination dest) override;
};

// A packet listener per destination makes no sense before a destination is known, so this one
// serves its default listener only.
class IPTablePacketListenerDialer final : public net::PacketListener,
                                          public IPTable<net::PacketListener> {
 public:
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override;
};

}  // namespace vorlane
