// Outbound handlers: what the router routes to. A handler is built from one outbound of the
// configuration (or added by the core at run time, like AmneziaWG legs) and carries a session's
// stream or datagrams to where its protocol sends them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engines/xray/session.h"
#include "net/packet.h"
#include "net/stream.h"

namespace engines::xray {

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  virtual const std::string& Tag() const = 0;
  // Called when the instance starts (or when the handler is added to a running one).
  virtual util::Result<void> Start() { return {}; }
  // Ends the handler's carriers and pools; dispatches after it fail.
  virtual void Close() {}
  // A stream to `dest` through this outbound. The first error of the dial also goes to the
  // session's error sink.
  virtual util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) = 0;
  // A packet connection for datagrams to `dest` (the protocol may take other destinations on it).
  virtual util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) = 0;
  // Mux workers stop taking sessions (the next stream opens a new carrier).
  virtual void RetireTransportConnections() {}
  // Pooled carriers close once idle; mux workers retire.
  virtual void ReleaseTransportConnections() { RetireTransportConnections(); }
};

using HandlerLookup = std::function<std::shared_ptr<OutboundHandler>(const std::string& tag)>;

// The session a dial runs for, carried in its context so layers below a protocol (the chain
// dialer, the system dialer's hooks) find it. One typed value under one key.
util::Context withSession(const util::Context& ctx, std::shared_ptr<Session> s);
std::shared_ptr<Session> sessionOf(const util::Context& ctx);

// A stream dialer that dials through another handler, looked up by tag at dial time (so handlers
// added at run time serve as hops, and building stays free of lookups).
class ChainDialer final : public net::StreamDialer {
 public:
  ChainDialer(std::string via, HandlerLookup lookup)
      : via_(std::move(via)), lookup_(std::move(lookup)) {}
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;

 private:
  std::string via_;
  HandlerLookup lookup_;
};

}  // namespace engines::xray
