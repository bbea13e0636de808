#include "core/config/xray/carrier_slot.h"

#include <any>

#include "engines/xray/handler.h"
#include "net/tcp_socket.h"

namespace config::xray {

void xrayCarrierSlot::addConn(const std::shared_ptr<net::StreamConn>& c) {
  std::lock_guard lock(mu);
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  if (conns_.size() < kXrayCarrierSlotConns) conns_.push_back(c);
}

void xrayCarrierSlot::setHop(const std::shared_ptr<net::StreamConn>& c) {
  std::lock_guard lock(mu);
  hop_ = c;
}

std::vector<std::shared_ptr<net::StreamConn>> xrayCarrierSlot::take() {
  std::vector<std::weak_ptr<net::StreamConn>> weak;
  {
    std::lock_guard lock(mu);
    weak.swap(conns_);
  }
  std::vector<std::shared_ptr<net::StreamConn>> out;
  for (auto& w : weak)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

xrayCarrierSlot::Peek xrayCarrierSlot::peek() const {
  std::lock_guard lock(mu);
  Peek p;
  for (auto it = conns_.rbegin(); it != conns_.rend() && !p.conn; ++it) p.conn = it->lock();
  p.hop = hop_.lock();
  return p;
}

bool xrayCarrierSlot::holds(const xrayCarrierStateFn& state) const {
  std::vector<std::shared_ptr<net::StreamConn>> live;
  {
    std::lock_guard lock(mu);
    for (const auto& w : conns_)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  // The kernel is asked outside the lock.
  for (const auto& c : live) {
    auto st = state(c);
    if (st && xrayCarrierHoldsData(*st)) return true;
  }
  return false;
}

void xrayCarrierSlot::clear() {
  std::lock_guard lock(mu);
  conns_.clear();
  hop_.reset();
}

std::shared_ptr<xrayCarrierSlot> xrayCarrierSlotOf(const engines::xray::Session& s) {
  if (const auto* p = std::any_cast<std::shared_ptr<xrayCarrierSlot>>(&s.carrierSlot)) return *p;
  return nullptr;
}

void xrayCarrierPostDial(const util::Context& ctx, const std::shared_ptr<net::StreamConn>& conn) {
  if (!conn || dynamic_cast<const net::TCPSocketConn*>(conn.get()) == nullptr) return;
  auto session = engines::xray::sessionOf(ctx);
  if (!session) return;
  auto slot = xrayCarrierSlotOf(*session);
  if (!slot) return;
  if (session->outboundChain().size() == 1) {
    slot->addConn(conn);
  } else {
    slot->setHop(conn);
  }
}

}  // namespace config::xray
