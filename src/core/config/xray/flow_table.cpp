#include "core/config/xray/flow_table.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>

#include "util/fault.h"

namespace config::xray {

struct xrayFlow::Token {};
struct xrayFlowTable::Token {};

namespace {

constexpr std::int64_t ns(util::Duration d) {
  return d.count();
}

// Moves a stamp forward only, so that racing writers never set it back.
void storeMax(std::atomic<std::int64_t>& stamp, std::int64_t v) {
  auto cur = stamp.load();
  while (cur < v && !stamp.compare_exchange_weak(cur, v)) {
  }
}

// Moves a per-leg receive stamp when it is at least `grain` old.
void bump(std::atomic<std::int64_t>& stamp, std::int64_t now, std::int64_t grain) {
  auto cur = stamp.load();
  while ((cur == 0 || now - cur >= grain) && cur < now && !stamp.compare_exchange_weak(cur, now)) {
  }
}

// Contains a fault of a flow callback: logged with the process's rate limit, never thrown on.
void reportFault(std::string_view site, std::string_view message) {
  try {
    util::FaultLogger::global().report(
        site, message, {{"panic", util::describeException(std::current_exception())}},
        util::currentStack());
  } catch (...) {
    // Logging must not turn a contained fault into an escaping one.
  }
}

// The handle add() returns: the last copy dropped ends the flow.
struct FlowHandle {
  std::shared_ptr<xrayFlow> rec;
  explicit FlowHandle(std::shared_ptr<xrayFlow> r) : rec(std::move(r)) {}
  FlowHandle(const FlowHandle&) = delete;
  FlowHandle& operator=(const FlowHandle&) = delete;
  ~FlowHandle() { rec->done(); }
};

}  // namespace

std::string_view xrayFlowKillName(std::int32_t kind) {
  switch (kind) {
    case kFlowDeadLeg:
      return "deadleg";
    case kFlowUnpin:
      return "unpin";
    case kFlowStall:
      return "stall";
    default:
      return "unknown";
  }
}

util::Error xrayFlowKillError(std::int32_t kind) {
  switch (kind) {
    case kFlowDeadLeg:
      return util::Error(
          "xray: connection closed: its route stopped answering and traffic moved to another one",
          util::ErrorFlag::kResetsFlow);
    case kFlowUnpin:
      return util::Error("xray: connection closed: its route is no longer in use",
                         util::ErrorFlag::kResetsFlow);
    case kFlowStall:
      return util::Error(
          "xray: connection closed: it waited on a carrier that stopped answering; a new "
          "connection gets a fresh one",
          util::ErrorFlag::kResetsFlow);
    default:
      return util::Error("xray: connection closed", util::ErrorFlag::kResetsFlow);
  }
}

// --- Leg ---------------------------------------------------------------------------------------

std::optional<flowLegSince> xrayFlowLeg::sinceTake() {
  std::lock_guard lock(cutMu);
  return std::exchange(since, std::nullopt);
}

void xrayFlowLeg::sinceSet(flowLegSince cut) {
  std::lock_guard lock(cutMu);
  since = cut;
}

flowLegMark xrayFlowLeg::markGet() const {
  std::lock_guard lock(cutMu);
  return mark;
}

void xrayFlowLeg::markSet(flowLegMark m) {
  std::lock_guard lock(cutMu);
  mark = m;
}

// --- Flow --------------------------------------------------------------------------------------

xrayFlow::xrayFlow(const Token&, std::shared_ptr<xrayFlowTable> table, std::string legTag,
                   std::string destKey, bool isUDP, PendingFn pendingFn, AbortFn abortFn,
                   std::shared_ptr<xrayFlowLeg> legRecord, std::int64_t now)
    : ft(std::move(table)),
      leg(std::move(legTag)),
      dest(std::move(destKey)),
      udp(isUDP),
      pending(std::move(pendingFn)),
      abort(std::move(abortFn)),
      legStat(std::move(legRecord)),
      openedAt(now),
      lastProgress(now) {}

xrayFlow::~xrayFlow() = default;

void xrayFlow::noteTx(std::int64_t n) {
  if (n <= 0) return;
  const auto now = ft->nowNs();
  const auto total = tx.fetch_add(n) + n;
  std::int64_t never = 0;
  firstTx.compare_exchange_strong(never, now);
  if (!udp) {
    // A new request after a reply: from now on the flow waits for the server to answer it.
    const auto lr = lastRx.load();
    if (lr != 0 && lr >= waitAt.load() && total - txAtRx.load() >= ft->minTx) {
      waitAt.store(std::max(now, lr + 1));
    }
    if ((total - n) / ft->upChunk != total / ft->upChunk) {
      auto prev = upCross.exchange(now);
      if (prev == 0) prev = firstTx.load();
      if (now - prev <= ft->upWin) {
        upAt.store(now);
        storeMax(legStat->tcpUpAt, now);
      }
    }
  }
  lastTx.store(now);
  lastProgress.store(now);
  const auto m = mark.load();
  if (m != 0 && legStat->healGen.load() < m) armReplyTimer(now);
}

void xrayFlow::noteRx(std::int64_t n) {
  if (n <= 0) return;
  const auto now = ft->nowNs();
  const auto before = rx.fetch_add(n);
  const auto total = before + n;
  auto& L = *legStat;
  if (!udp) {
    if (before == 0 && now - openedAt <= ft->drainRT) storeMax(L.tcpDrainAt, openedAt);
    txAtRx.store(tx.load());
  }
  lastRx.store(now);
  lastProgress.store(now);
  if (udp) {
    bump(L.udpRxAt, now, ft->rxGrain);
  } else {
    bump(L.tcpRxAt, now, ft->rxGrain);
    if (total >= ft->bandClear) bump(L.tcpDeepRxAt, now, ft->rxGrain);
    if (before < ft->bandClear && total >= ft->bandClear) L.clearAt.store(now);
  }
  if (mark.exchange(0) != 0) stopReplyTimer();
  // A flow opened after the mark that hears its server proves the leg answers again.
  if (!udp && L.healGen.load() < L.markGen.load()) {
    if (const auto lm = L.markGet(); lm.gen != 0 && openedAt > lm.at) {
      storeMax(L.healGen, lm.gen);
    }
  }
}

void xrayFlow::noteRxData(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const auto size = static_cast<std::int64_t>(data.size());
  if (!udp) {
    const auto before = rx.load();
    if (before < ft->bandHi) {
      std::lock_guard lock(rmu);
      const bool idle = resp.feed(data);
      const auto kind = resp.kindOf();
      respIdle.store(idle);
      respRead.store(kind == flowResp::kTLS || kind == flowResp::kHTTP1);
      if (before + size >= ft->bandHi) resp.release();
    }
  }
  noteRx(size);
}

bool xrayFlow::close(std::int32_t kind, const util::Error& err) {
  if (kind == kFlowOpen || gone.load()) return false;
  std::int32_t open = kFlowOpen;
  if (!kill.compare_exchange_strong(open, kind)) return false;
  if (abort) {
    try {
      abort(err);
    } catch (...) {
      reportFault("xray.flowTable.abort." + std::string(xrayFlowKillName(kind)),
                  "xray flow table: abort of a " + std::string(xrayFlowKillName(kind)) + " close");
    }
  }
  done();
  return true;
}

void xrayFlow::done() {
  if (gone.exchange(true)) return;
  mark.store(0);
  stopReplyTimer();
  ft->remove(this);
}

bool xrayFlow::uploadWithin(std::int64_t now) const {
  const auto u = upAt.load();
  return u != 0 && now - u <= ft->upWin;
}

std::int64_t xrayFlow::pendingBytes() const {
  if (!pending) return 0;
  try {
    return std::max<std::int64_t>(0, pending());
  } catch (...) {
    reportFault("xray.flowTable.pending", "xray flow table: pending bytes of a flow");
    return 0;
  }
}

void xrayFlow::armReplyTimer(std::int64_t now) {
  std::lock_guard lock(tmu);
  if (replyTmr || gone.load()) return;
  armedAt = now;
  std::weak_ptr<xrayFlow> self = weak_from_this();
  replyTmr = ft->now.schedule(kFlowReplyWait, [self] {
    if (auto f = self.lock()) f->replyFired();
  });
}

void xrayFlow::stopReplyTimer() {
  std::shared_ptr<util::Timer> t;
  {
    std::lock_guard lock(tmu);
    t.swap(replyTmr);
  }
  if (t) t->cancel();
}

void xrayFlow::replyFired() {
  std::int64_t armed;
  {
    std::lock_guard lock(tmu);
    replyTmr.reset();
    armed = armedAt;
  }
  const auto m = mark.load();
  if (m == 0 || m <= legStat->healGen.load() || lastRx.load() > armed) return;
  close(kFlowDeadLeg, xrayFlowKillError(kFlowDeadLeg));
}

// --- Table -------------------------------------------------------------------------------------

std::shared_ptr<xrayFlowTable> xrayFlowTable::create(util::Clock& clock) {
  return std::make_shared<xrayFlowTable>(Token{}, clock);
}

xrayFlowTable::xrayFlowTable(const Token&, util::Clock& clock) : now(clock), t0(clock.now()) {}

std::int64_t xrayFlowTable::nowNs() const {
  return std::max<std::int64_t>(1, (now.now() - t0).count());
}

std::int64_t xrayFlowTable::toNs(util::TimePoint t) const {
  if (t == util::TimePoint{}) return 0;
  return std::max<std::int64_t>(1, (t - t0).count());
}

util::TimePoint xrayFlowTable::toTime(std::int64_t v) const {
  if (v == 0) return {};
  return t0 + util::Duration(v);
}

std::int64_t xrayFlowTable::evalNs(util::TimePoint t) const {
  return t == util::TimePoint{} ? nowNs() : toNs(t);
}

std::shared_ptr<xrayFlow> xrayFlowTable::add(std::string leg, std::string dest, bool udp,
                                             xrayFlow::PendingFn pending, xrayFlow::AbortFn abort) {
  std::shared_ptr<xrayFlowLeg> rec;
  {
    std::lock_guard lock(mu);
    auto it = legs.find(leg);
    if (it == legs.end()) it = legs.emplace(leg, std::make_shared<xrayFlowLeg>()).first;
    rec = it->second;
  }
  auto f = std::make_shared<xrayFlow>(xrayFlow::Token{}, shared_from_this(), std::move(leg),
                                      std::move(dest), udp, std::move(pending), std::move(abort),
                                      std::move(rec), nowNs());
  {
    std::lock_guard lock(mu);
    flows.emplace(f.get(), f);
  }
  n.fetch_add(1);
  auto handle = std::make_shared<FlowHandle>(f);
  return std::shared_ptr<xrayFlow>(handle, f.get());
}

void xrayFlowTable::remove(xrayFlow* f) {
  std::shared_ptr<xrayFlow> last;  // dropped after the lock: it may hold the table's last owner
  {
    std::lock_guard lock(mu);
    auto it = flows.find(f);
    if (it == flows.end()) return;
    last = std::move(it->second);
    flows.erase(it);
  }
  n.fetch_sub(1);
}

std::shared_ptr<xrayFlowLeg> xrayFlowTable::legOf(std::string_view tag) const {
  std::lock_guard lock(mu);
  auto it = legs.find(tag);
  return it == legs.end() ? nullptr : it->second;
}

xrayFlowTable::Snapshot xrayFlowTable::snapshot(std::string_view tag) const {
  Snapshot s;
  std::lock_guard lock(mu);
  auto it = legs.find(tag);
  if (it == legs.end()) return s;
  s.leg = it->second;
  for (const auto& [p, f] : flows) {
    if (f->legStat == s.leg) s.flows.push_back(f);
  }
  return s;
}

int xrayFlowTable::closeEach(const std::vector<std::shared_ptr<xrayFlow>>& list,
                             std::int32_t kind) {
  if (list.empty()) return 0;
  const auto err = xrayFlowKillError(kind);
  int closed = 0;
  for (const auto& f : list) {
    if (f->close(kind, err)) ++closed;
  }
  return closed;
}

bool xrayFlowTable::active() const {
  return n.load() > 0;
}

int xrayFlowTable::closeAll(std::string_view tag) {
  return closeEach(snapshot(tag).flows, kFlowUnpin);
}

int xrayFlowTable::closeUDP(std::string_view tag) {
  auto s = snapshot(tag);
  std::erase_if(s.flows, [](const auto& f) { return !f->udp; });
  return closeEach(s.flows, kFlowUnpin);
}

int xrayFlowTable::abortWaiting(std::string_view tag, util::TimePoint since) {
  auto s = snapshot(tag);
  if (!s.leg) return 0;
  const auto cut = toNs(since);
  s.leg->sinceSet(flowLegSince{cut});
  const auto at = nowNs();
  std::vector<std::shared_ptr<xrayFlow>> doomed;
  for (const auto& f : s.flows) {
    if (!f->isOpen()) continue;
    bool close = true;  // UDP flows and TCP flows that never heard their server
    if (!f->udp) {
      const auto lr = f->lastRx.load();
      if (f->uploadWithin(at)) {
        close = false;
      } else if (lr != 0) {
        close = lr < f->lastTx.load() && lr < cut;  // asked, and silent since the cut-off
      }
    }
    if (close) doomed.push_back(f);
  }
  return closeEach(doomed, kFlowDeadLeg);
}

void xrayFlowTable::markDead(std::string_view tag) {
  auto s = snapshot(tag);
  if (!s.leg) return;
  const auto cut = s.leg->sinceTake();
  if (cut && cut->at == 0) return;
  const auto limit = cut ? cut->at : std::numeric_limits<std::int64_t>::max();
  const auto at = nowNs();
  const auto gen = s.leg->markGen.fetch_add(1) + 1;
  s.leg->markSet(flowLegMark{gen, at});
  for (const auto& f : s.flows) {
    if (f->udp || !f->isOpen() || f->uploadWithin(at)) continue;
    if (f->lastRx.load() < limit) f->mark.store(gen);
  }
}

void xrayFlowTable::unmark(std::string_view tag) {
  auto s = snapshot(tag);
  if (!s.leg) return;
  storeMax(s.leg->healGen, s.leg->markGen.load());
  const auto healed = s.leg->healGen.load();
  for (const auto& f : s.flows) {
    const auto m = f->mark.load();
    if (m != 0 && m <= healed) f->stopReplyTimer();
  }
}

std::pair<int, int> xrayFlowTable::abortFrozen(std::string_view tag) {
  auto s = snapshot(tag);
  if (!s.leg) return {0, 0};
  const auto at = nowNs();
  std::vector<std::shared_ptr<xrayFlow>> inBand, pastBand;
  for (const auto& f : s.flows) {
    if (f->udp || !f->isOpen() || f->uploadWithin(at)) continue;
    if (f->rx.load() < bandClear) {
      inBand.push_back(f);
    } else if (at - f->lastRx.load() >= ns(kFlowStallMin) && f->pendingBytes() == 0) {
      pastBand.push_back(f);
    }
  }
  const int first = closeEach(inBand, kFlowDeadLeg);
  return {first, closeEach(pastBand, kFlowDeadLeg)};
}

std::pair<int, int> xrayFlowTable::abortFrozenFresh(std::string_view tag, util::TimePoint since,
                                                    util::TimePoint until) {
  const auto from = toNs(since);
  if (from == 0) return {0, 0};
  auto s = snapshot(tag);
  if (!s.leg) return {0, 0};
  const auto to = toNs(until);
  const auto at = nowNs();
  std::vector<std::shared_ptr<xrayFlow>> doomed;
  int spared = 0;
  for (const auto& f : s.flows) {
    if (f->udp || !f->isOpen()) continue;
    if (f->openedAt < from || (to != 0 && f->openedAt >= to)) continue;
    const auto lr = f->lastRx.load();
    if (f->uploadWithin(at) || (lr != 0 && at - lr <= ns(kFlowFreshRx)) || f->pendingBytes() > 0) {
      ++spared;
    } else {
      doomed.push_back(f);
    }
  }
  return {closeEach(doomed, kFlowDeadLeg), spared};
}

int xrayFlowTable::abortStalled(std::string_view tag) {
  auto s = snapshot(tag);
  std::erase_if(s.flows, [](const auto& f) {
    if (f->udp || !f->isOpen() || f->wclosed.load()) return true;
    const auto w = f->waitAt.load();
    return !(w != 0 && w > f->lastRx.load() && w == f->stallSaid.load());
  });
  return closeEach(s.flows, kFlowStall);
}

legStall xrayFlowTable::stalledReply(std::string_view tag, util::TimePoint when, bool plain,
                                     bool deep) {
  legStall out;
  if (!plain && !deep) return out;
  auto s = snapshot(tag);
  if (!s.leg) return out;
  const auto at = evalNs(when);
  const auto stallAge = ns(kFlowStallMin);
  const auto rxAt = s.leg->tcpRxAt.load();
  const auto upLeg = s.leg->tcpUpAt.load();
  const auto deepAt = s.leg->tcpDeepRxAt.load();
  const bool silent =
      (rxAt == 0 || at - rxAt >= stallAge) && !(upLeg != 0 && at - upLeg <= stallAge);
  const bool deepCase =
      deep && rxAt != 0 && at - rxAt < stallAge && (deepAt == 0 || at - deepAt >= stallAge);

  struct Counted {
    std::weak_ptr<xrayFlow> flow;
    std::int64_t waitAt;
  };
  std::vector<Counted> counted;
  std::int64_t due = 0, since = 0;
  for (const auto& f : s.flows) {
    if (f->udp || !f->isOpen() || f->wclosed.load()) continue;
    const auto lr = f->lastRx.load();
    const auto w = f->waitAt.load();
    if (lr == 0 || w <= lr || w == f->stallSaid.load()) continue;
    if (f->tx.load() - f->txAtRx.load() < minTx) continue;
    const auto fdue = std::max(w + stallAge, f->lastTx.load() + ns(kFlowWriteGrace));
    const bool big = f->rx.load() >= bandHi;
    if (at >= fdue && ((silent && plain) || (deepCase && big))) {
      if (f->pendingBytes() > 0) continue;
      counted.push_back({f, w});
      ++out.flows;
      if (big) ++out.deep;
      since = since == 0 ? w : std::min(since, w);
      continue;
    }
    auto next = [&](std::int64_t t) { due = due == 0 ? t : std::min(due, t); };
    if (plain) next(std::max({fdue, rxAt + stallAge, upLeg + stallAge}));
    if (deep && big) next(std::max(fdue, deepAt + stallAge));
  }
  // Leg stamps move only every rxGrain: the last receive may be up to that much after tcpRxAt.
  if (silent && since != 0) since = std::max(since, rxAt + rxGrain + 1);
  out.freeze = !silent;
  out.since = toTime(since);
  out.due = toTime(due);
  const auto drainAt = s.leg->tcpDrainAt.load();
  out.upAt =
      (upLeg != 0 && at - upLeg > upWin && upLeg < drainAt) ? util::TimePoint{} : toTime(upLeg);
  if (!counted.empty()) {
    out.commit = [counted = std::move(counted)] {
      for (const auto& c : counted) {
        if (auto f = c.flow.lock()) f->stallSaid.store(c.waitAt);
      }
    };
  }
  return out;
}

std::pair<int, int> xrayFlowTable::stallBand(std::string_view tag, util::TimePoint when,
                                             util::TimePoint sinceTime) {
  auto s = snapshot(tag);
  if (!s.leg) return {0, 0};
  const auto at = evalNs(when);
  const auto from = toNs(sinceTime);
  const auto clearAt = s.leg->clearAt.load();
  int count = 0;
  std::set<std::string_view> dests;
  for (const auto& f : s.flows) {
    if (f->udp || !f->isOpen() || f->bandOff.load()) continue;
    const auto r = f->rx.load();
    if (r < kFlowBandLo || r >= bandHi) continue;
    auto ref = f->lastRx.load();
    if (f->respIdle.load()) {
      // A complete reply counts only once the flow asked again and the answer is overdue.
      const auto w = f->waitAt.load();
      if (w <= ref || f->wclosed.load() || f->tx.load() - f->txAtRx.load() < minTx ||
          at - f->lastTx.load() < ns(kFlowWriteGrace)) {
        continue;
      }
      ref = w;
    }
    const auto age = at - ref;
    if (age < ns(kFlowStallMin) || age > ns(kFlowStallMax) || ref <= clearAt) continue;
    if (from != 0 && f->lastRx.load() <= from) continue;
    ++count;
    dests.insert(f->dest);
  }
  return {count, static_cast<int>(dests.size())};
}

int xrayFlowTable::stallBandOne(std::string_view tag, util::TimePoint when,
                                util::TimePoint sinceTime) {
  auto s = snapshot(tag);
  if (!s.leg) return 0;
  const auto at = evalNs(when);
  const auto from = toNs(sinceTime);
  const auto clearAt = s.leg->clearAt.load();
  std::map<std::string_view, int> perDest;
  int best = 0;
  for (const auto& f : s.flows) {
    if (f->udp || !f->isOpen() || f->bandOff.load()) continue;
    if (!f->respRead.load() || f->respIdle.load()) continue;
    const auto r = f->rx.load();
    if (r < kFlowBandLo || r >= bandHi) continue;
    const auto lr = f->lastRx.load();
    const auto age = at - lr;
    if (age < ns(kFlowStallMin) || age > ns(kFlowStallMax) || lr <= clearAt || lr <= from) continue;
    if (f->pendingBytes() > 0) continue;
    best = std::max(best, ++perDest[f->dest]);
  }
  return best;
}

util::TimePoint xrayFlowTable::tcpRxAt(std::string_view tag) const {
  auto L = legOf(tag);
  return L ? toTime(L->tcpRxAt.load()) : util::TimePoint{};
}

util::TimePoint xrayFlowTable::uplinkAt(std::string_view tag) const {
  auto L = legOf(tag);
  return L ? toTime(L->tcpUpAt.load()) : util::TimePoint{};
}

util::TimePoint xrayFlowTable::udpRxAt(std::string_view tag) const {
  auto L = legOf(tag);
  return L ? toTime(L->udpRxAt.load()) : util::TimePoint{};
}

int xrayFlowTable::candidates(std::vector<xrayFlowCand>& into, std::int64_t minPending,
                              util::Duration minIdle, util::TimePoint when) {
  std::vector<std::shared_ptr<xrayFlow>> all;
  {
    std::lock_guard lock(mu);
    all.reserve(flows.size());
    for (const auto& [p, f] : flows) all.push_back(f);
  }
  const auto at = evalNs(when);
  const auto least = std::max<std::int64_t>(1, minPending);
  for (const auto& f : all) {
    if (!f->isOpen()) continue;
    const auto lp = f->lastProgress.load();
    if (at - lp < ns(minIdle)) continue;
    const auto p = f->pendingBytes();
    if (p < least) continue;
    into.push_back({f, p, toTime(lp)});
  }
  return static_cast<int>(n.load());
}

}  // namespace config::xray
