// Packet connections: datagrams with a destination each, as a proxied UDP flow sees them.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <optional>

#include "net/stream.h"
#include "util/clock.h"

namespace net {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct Datagram {
  std::size_t size = 0;
  Destination from;  // udp; a proxy may name the source by a domain name
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Receives one datagram; ends with a timeout error once the read deadline passes.
  virtual Task<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) = 0;
  virtual Task<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data, Destination to) = 0;
  // The instant after which pending and later reads fail with a timeout; nullopt clears it.
  virtual void SetReadDeadline(std::optional<util::TimePoint> when) = 0;
  virtual void Close() = 0;
};

// A UDP association with one peer.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  virtual Task<Result<std::size_t>> Write(std::span<const std::uint8_t> data) = 0;
  virtual void Close() = 0;
};

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  virtual Task<Result<std::shared_ptr<PacketConn>>> ListenPacket(Context ctx) = 0;

  // What the route behind this listener is, asked through wrappers instead of casting to them.
  // Why UDP is known not to be carried (a policy that drops it, a route without UDP); empty when
  // nothing is known against it.
  virtual std::string knownUDPUnsupportedReason() const { return {}; }
  // True when every flow takes one fixed route (one server).
  virtual bool singleRoute() const { return false; }
};

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // `dest` has the network udp.
  virtual Task<Result<std::shared_ptr<DatagramConn>>> DialPacket(Context ctx, Destination dest) = 0;
};

}  // namespace net
