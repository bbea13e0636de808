#include "core/stack/udp_conn.h"

#include "core/stack/adapter_state.h"
#include "core/stack/guards.h"
#include "core/stack/tun_interface.h"
#include "util/log.h"

namespace stack {

std::string udpKey(const UdpEndpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

UdpConn::UdpConn(util::Executor ex, UdpEndpoint local, std::shared_ptr<UDPConnHandler> handler,
                 std::uint64_t stackGen)
    : ex_(std::move(ex)),
      local_(std::move(local)),
      handler_(std::move(handler)),
      stackGen_(stackGen) {}

udpConnState UdpConn::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

util::Result<std::size_t> UdpConn::WriteFrom(std::span<const std::uint8_t> data,
                                             UdpEndpoint source) {
  if (data.empty()) return std::size_t{0};
  detail::StackLock sl;
  auto& st = detail::state();
  // Checked first: after a stack close every older connection is closed too, and what must be
  // refused is a send into a stack that no longer exists.
  if (stackGen_ != st.generation.load()) {
    guards().udpStaleGen++;
    warnOnce("T2SGUARD r5 stale-gen udp write refused (freed-pcb send averted)");
    return util::fail("lwip stack closed");
  }
  {
    std::lock_guard lk(mu_);
    if (state_ == udpConnState::kConnecting) return util::fail("not connected");
    if (state_ == udpConnState::kClosed) return util::fail("connection closed");
  }
  if (!source.address().is_v4()) return util::fail("failed to convert IP address");
  if (st.current == nullptr) return util::fail("connection closed");
  return tunInterface().sendUdpLocked(data, source, local_);
}

void UdpConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (state_ == udpConnState::kClosed) return;
    state_ = udpConnState::kClosed;
    pending_.clear();
  }
  tunInterface().unregisterUdp(udpKey(local_), this);
}

void UdpConn::receiveLocked(std::span<const std::uint8_t> data, UdpEndpoint target) {
  std::lock_guard lk(mu_);
  switch (state_) {
    case udpConnState::kConnecting:
      if (pending_.size() < kPendingWhileConnecting) {
        pending_.push_back({{data.begin(), data.end()}, std::move(target)});
      }
      return;
    case udpConnState::kConnected:
      if (pending_.size() >= kPendingDelivery) return;
      pending_.push_back({{data.begin(), data.end()}, std::move(target)});
      // The handler runs off the stack lock, on the connection's executor, in arrival order.
      if (!draining_) {
        draining_ = true;
        detail::postOffStack(ex_, [self = shared_from_this()] { self->drain(); });
      }
      return;
    case udpConnState::kClosed:
      return;
  }
}

void UdpConn::connectDone(bool ok) {
  if (!ok) {
    Close();
    return;
  }
  std::deque<Pending> early;
  {
    std::lock_guard lk(mu_);
    if (state_ != udpConnState::kConnecting) return;
    state_ = udpConnState::kConnected;
    early.swap(pending_);
    draining_ = true;  // later datagrams queue behind the early ones
  }
  for (auto& d : early) {
    if (!handler_->ReceiveTo(shared_from_this(), d.data, d.target)) break;
  }
  drain();
}

void UdpConn::drain() {
  for (;;) {
    Pending d;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty() || state_ != udpConnState::kConnected) {
        draining_ = false;
        return;
      }
      d = std::move(pending_.front());
      pending_.pop_front();
    }
    if (auto r = handler_->ReceiveTo(shared_from_this(), d.data, d.target); !r) {
      util::log::debug("udp datagram dropped",
                       {{"err", util::Error::wrap("write proxy failed", r.error())}});
    }
  }
}

}  // namespace stack
