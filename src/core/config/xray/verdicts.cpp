#include "core/config/xray/verdicts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/config/legsel/selector.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/transport.h"
#include "core/config/xray/packet_conn.h"
#include "core/config/xray/transport.h"

namespace config::xray {

namespace {
constexpr int kLookDepth = 6;
}  // namespace

std::shared_ptr<xrayTransport> xrayTransportOfListener(
    const std::shared_ptr<net::PacketListener>& pl) {
  std::shared_ptr<net::PacketListener> at = pl;
  for (int depth = 0; at && depth < kLookDepth; ++depth) {
    if (auto* x = dynamic_cast<xrayPacketListener*>(at.get())) {
      return std::dynamic_pointer_cast<xrayTransport>(x->host());
    }
    if (auto* pair = dynamic_cast<TransportPair*>(at.get())) {
      at = pair->packetListener.impl;
    } else if (auto* hole = dynamic_cast<policy::blackholePacketListener*>(at.get())) {
      at = hole->inner;
    } else if (auto* quic = dynamic_cast<policy::quicDropPacketListener*>(at.get())) {
      at = quic->inner;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

std::shared_ptr<legsel::legSelector> xraySelectorOfListener(
    const std::shared_ptr<net::PacketListener>& pl) {
  auto t = xrayTransportOfListener(pl);
  return t ? t->selector() : nullptr;
}

}  // namespace config::xray

namespace config {

util::Task<std::optional<platerrors::PlatformErrorRef>> ConnectVerdict(
    std::shared_ptr<net::PacketListener> pl, util::Duration timeout) {
  auto sel = xray::xraySelectorOfListener(pl);
  if (!sel) co_return std::nullopt;
  auto verdict = sel->connectVerdict(timeout);
  auto r = co_await std::move(verdict);
  if (r) co_return platerrors::PlatformErrorRef{};
  co_return platerrors::ToPlatformError(r.error());
}

namespace {
util::Task<void> relayUDPVerdict(std::shared_ptr<util::Signal> from,
                                 connectivity::VerdictChannelRef to) {
  auto waiting = from->wait();
  auto got = co_await std::move(waiting);
  to->send(got ? platerrors::ToPlatformError(*got) : platerrors::PlatformErrorRef{});
}
}  // namespace

connectivity::VerdictChannelRef LegUDPVerdict(const std::shared_ptr<net::PacketListener>& pl) {
  auto t = xray::xrayTransportOfListener(pl);
  auto sel = t ? t->selector() : nullptr;
  if (!sel) return nullptr;
  auto ch = connectivity::VerdictChannel::make();
  boost::asio::co_spawn(t->executor(), relayUDPVerdict(sel->udpVerdict(), ch),
                        boost::asio::detached);
  return ch;
}

}  // namespace config
