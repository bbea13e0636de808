#include "engines/xray/udp_dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace engines::xray {

UdpSessionDispatcher::UdpSessionDispatcher(util::Executor ex, util::Context ctx,
                                           std::shared_ptr<Session> session, Route route,
                                           UDPResponse onResponse)
    : ex_(std::move(ex)),
      ctx_(util::Context::withCancel(ctx)),
      session_(std::move(session)),
      route_(std::move(route)),
      onResponse_(std::move(onResponse)) {}

UdpSessionDispatcher::~UdpSessionDispatcher() {
  RemoveRay();
}

bool UdpSessionDispatcher::removed() const {
  std::lock_guard lock(mu_);
  return removed_;
}

void UdpSessionDispatcher::Dispatch(const net::Destination& dest,
                                    std::vector<std::uint8_t> payload) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (removed_ || queue_.size() >= kQueueLimit) return;
    queue_.push_back({dest, std::move(payload)});
    if (!sending_) {
      sending_ = true;
      start = true;
    }
  }
  if (start) boost::asio::co_spawn(ex_, sendLoop(), boost::asio::detached);
}

void UdpSessionDispatcher::RemoveRay() {
  std::map<std::string, std::shared_ptr<net::PacketConn>> conns;
  {
    std::lock_guard lock(mu_);
    if (removed_) return;
    removed_ = true;
    queue_.clear();
    conns.swap(conns_);
  }
  ctx_.cancel();
  for (auto& [k, c] : conns) c->Close();
}

util::Task<void> UdpSessionDispatcher::sendLoop() {
  auto self = shared_from_this();
  for (;;) {
    Datagram d;
    std::shared_ptr<net::PacketConn> conn;
    {
      std::lock_guard lock(mu_);
      if (removed_ || queue_.empty()) {
        sending_ = false;
        co_return;
      }
      d = std::move(queue_.front());
      queue_.pop_front();
      auto it = conns_.find(d.dest.hostPort());
      if (it != conns_.end()) conn = it->second;
    }
    if (!conn) {
      auto routing = route_(ctx_, d.dest);
      auto handler = co_await std::move(routing);
      if (!handler) continue;  // the route failed: this datagram is dropped
      auto opening = (*handler)->DispatchPacket(ctx_, session_, d.dest);
      auto opened = co_await std::move(opening);
      if (!opened) continue;
      conn = *opened;
      bool keep = false;
      {
        std::lock_guard lock(mu_);
        if (!removed_) {
          conns_[d.dest.hostPort()] = conn;
          keep = true;
        }
      }
      if (!keep) {
        conn->Close();
        co_return;
      }
      boost::asio::co_spawn(ex_, readLoop(conn), boost::asio::detached);
    }
    auto writing = conn->WriteTo(d.payload, d.dest);
    auto wrote = co_await std::move(writing);
    (void)wrote;  // a datagram that cannot leave is lost, as UDP allows
  }
}

util::Task<void> UdpSessionDispatcher::readLoop(std::shared_ptr<net::PacketConn> conn) {
  // The reader holds the dispatcher weakly: dropping the dispatcher removes the ray, which closes
  // the connection and ends this loop.
  std::weak_ptr<UdpSessionDispatcher> weak = weak_from_this();
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto reading = conn->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return;
    auto self = weak.lock();
    if (!self || self->removed()) co_return;
    if (self->onResponse_)
      self->onResponse_(std::span<const std::uint8_t>(buf.data(), got->size), got->from);
  }
}

}  // namespace engines::xray
