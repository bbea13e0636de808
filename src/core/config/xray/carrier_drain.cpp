#include "core/config/xray/carrier_drain.h"

#include "net/tcp_socket.h"
#include "util/duration_text.h"

namespace config::xray {

namespace {

std::atomic<int> gRunning{0};
std::atomic<std::uint64_t> gRefused{0};
std::atomic<std::uint64_t> gStarted{0};

bool takeSlot() {
  int n = gRunning.load();
  while (n < kXrayCarrierDrainSlots) {
    if (gRunning.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

constexpr const char* kClosedEarly =
    "[xray] a reset flow's connection was closed before its server acknowledged everything the "
    "app sent: ";

}  // namespace

int xrayCarrierDrainsRunning() {
  return gRunning.load();
}
std::uint64_t xrayCarrierDrainRefusals() {
  return gRefused.load();
}
std::uint64_t xrayCarrierDrainsStarted() {
  return gStarted.load();
}

std::shared_ptr<xrayCarrierDrain> xrayCarrierDrainBegin(
    const std::vector<std::shared_ptr<net::StreamConn>>& conns, util::TimePoint now,
    util::Duration stall, util::Duration max, xrayCarrierStateFn state, bool counted,
    xrayLineSink log) {
  if (!state) return nullptr;
  auto d = std::make_shared<xrayCarrierDrain>();
  for (const auto& c : conns) {
    if (!c) continue;
    auto st = state(c);
    if (!st || !xrayCarrierHoldsData(*st)) continue;
    d->conns.push_back(c);
    d->marks.push_back(*st);
    d->fin.push_back(!st->unsent);
    if (st->blind) d->blind = true;
  }
  if (d->conns.empty()) return nullptr;
  if (counted) {
    if (!takeSlot()) {
      const auto refused = gRefused.fetch_add(1) + 1;
      if (log)
        log("[xray] a reset flow's connection was closed without its drain: " +
            std::to_string(kXrayCarrierDrainSlots) +
            " drains already run (fix136); what its send queue still held may be lost; " +
            std::to_string(refused) + " times since the start (fix142)");
      return nullptr;
    }
    d->counted = true;
  }
  gStarted.fetch_add(1);
  // The FIN queues behind the data; a connection with data not yet sent is shut once it is sent,
  // so the end never overtakes it.
  for (std::size_t i = 0; i < d->conns.size(); ++i)
    if (d->fin[i]) (void)d->conns[i]->CloseWrite();
  d->start = d->progAt = now;
  d->stall = stall;
  d->max = max;
  d->state = std::move(state);
  d->log = std::move(log);
  return d;
}

bool xrayCarrierDrain::over(util::TimePoint now, bool force) {
  if (ended) return true;
  for (std::size_t i = 0; i < conns.size();) {
    auto st = state(conns[i]);
    if (!st || st->acked) {
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(i));
      fin.erase(fin.begin() + static_cast<std::ptrdiff_t>(i));
      progAt = now;
      continue;
    }
    if (!fin[i] && !st->unsent) {
      (void)conns[i]->CloseWrite();
      fin[i] = true;
    }
    if (xrayCarrierSendMoved(marks[i], *st)) {
      marks[i] = *st;
      progAt = now;
    }
    ++i;
  }
  if (conns.empty() || force) return true;
  if (now - progAt >= stall) {
    if (log)
      log(std::string(kClosedEarly) + "nothing acknowledged for " +
          util::formatDurationText(stall) + " (fix136 drain)");
    return true;
  }
  if (now - start >= max) {
    if (log)
      log(std::string(kClosedEarly) + "still sending after " + util::formatDurationText(max) +
          " (fix136 drain)");
    return true;
  }
  return false;
}

void xrayCarrierDrain::end() {
  if (ended) return;
  ended = true;
  if (counted) gRunning.fetch_sub(1);
  conns.clear();
}

std::shared_ptr<net::StreamConn> carrierDrainSocket(const std::shared_ptr<net::StreamConn>& conn) {
  auto c = conn;
  for (int depth = 0; c && depth <= kXrayCarrierUnwrapDepth; ++depth) {
    if (dynamic_cast<const net::TCPSocketConn*>(c.get()) != nullptr) return c;
    auto* layer = dynamic_cast<const net::LayeredConn*>(c.get());
    if (layer == nullptr) return nullptr;
    c = layer->NetConn();
  }
  return nullptr;
}

}  // namespace config::xray
