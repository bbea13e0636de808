// The UDP side of the dispatcher: one session's datagrams, each routed (or sent to the forced
// outbound) and written through a packet connection per destination that the outbound opened.
// Datagrams leave in the order they came; answers go to the session's callback with their source.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "engines/xray/engine.h"

namespace engines::xray {

class UdpSessionDispatcher final : public UDPDispatcher,
                                   public std::enable_shared_from_this<UdpSessionDispatcher> {
 public:
  using Route = std::function<util::Task<util::Result<std::shared_ptr<OutboundHandler>>>(
      util::Context, net::Destination)>;
  // Datagrams waiting to be sent; more are dropped.
  static constexpr std::size_t kQueueLimit = 256;

  UdpSessionDispatcher(util::Executor ex, util::Context ctx, std::shared_ptr<Session> session,
                       Route route, UDPResponse onResponse);
  ~UdpSessionDispatcher() override;

  void Dispatch(const net::Destination& dest, std::vector<std::uint8_t> payload) override;
  void RemoveRay() override;
  bool removed() const;

 private:
  struct Datagram {
    net::Destination dest;
    std::vector<std::uint8_t> payload;
  };
  util::Task<void> sendLoop();
  util::Task<void> readLoop(std::shared_ptr<net::PacketConn> conn);

  util::Executor ex_;
  util::Context ctx_;
  std::shared_ptr<Session> session_;
  Route route_;
  UDPResponse onResponse_;

  mutable std::mutex mu_;
  std::deque<Datagram> queue_;
  bool sending_ = false;
  bool removed_ = false;
  std::map<std::string, std::shared_ptr<net::PacketConn>> conns_;  // by destination
};

}  // namespace engines::xray
