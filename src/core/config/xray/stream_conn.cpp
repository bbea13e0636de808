#include "core/config/xray/stream_conn.h"
#include "util/duration_text.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>

#include "engines/xray/errors.h"
#include "util/fault.h"

namespace config::xray {

namespace {

using engines::xray::ErrorKind;

const util::Error& errClosedPipe() {
  static const util::Error e("io: read/write on closed pipe");
  return e;
}

// The link broke under the flow (not a clean end): the engine reset or closed it.
bool pipeBroken(const util::Error& e) {
  if (e.hasFlag(util::ErrorFlag::kResetsFlow)) return true;
  auto k = engines::xray::kindOf(e);
  return k == ErrorKind::kReset || k == ErrorKind::kClosed;
}

// Starts a task nobody awaits. An exception that escapes it ends up in the completion handler and
// is reported there, as no caller exists to receive it.
void spawn(const util::Executor& ex, util::Task<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e)
      util::FaultLogger::global().report("xray.stream", "recovered panic in a stream task",
                                         {{"panic", util::describeException(e)}}, std::string());
  });
}

}  // namespace

// --- Stream --------------------------------------------------------------------------------------

xrayStreamConn::xrayStreamConn(Init init)
    : host_(std::move(init.host)),
      inst_(std::move(init.inst)),
      link_(std::move(init.link)),
      ctx_(std::move(init.ctx)),
      tracker_(std::move(init.tracker)),
      dest_(std::move(init.dest)),
      muxed_(init.muxed),
      shared_(init.shared),
      probe_(init.probe),
      slot_(std::move(init.slot)),
      drains_(std::move(init.drains)),
      carrierState_(init.carrierState ? std::move(init.carrierState)
                                      : xrayCarrierStateFn(xrayCarrierSendState)) {}

xrayStreamConn::~xrayStreamConn() {
  ctx_.cancel();
  std::lock_guard lock(mu_);
  for (auto* t : {&stallTimer_, &earlyTimer_, &silenceTimer_, &releaseTimer_})
    if (*t) (*t)->cancel();
}

// Has to be called before the first write completes: armSilence runs once, right after it, and
// arms the early check only if a selector is set by then.
void xrayStreamConn::manage(std::shared_ptr<legSelector> sel, std::shared_ptr<xrayFlow> flow) {
  std::lock_guard lock(mu_);
  sel_ = std::move(sel);
  flow_ = std::move(flow);
}

std::optional<util::Error> xrayStreamConn::abortErr() const {
  std::lock_guard lock(mu_);
  return abortErr_;
}

// Counts what the link still has queued for the uplink; the downlink bytes in pending_ are not
// included.
std::int64_t xrayStreamConn::pendingBytes() const {
  return static_cast<std::int64_t>(link_->uplinkQueued());
}

// The error is stored before Close, so that a Read or Write woken by the closing link finds it and
// returns it instead of a plain end. The first abort wins; later errors are dropped.
void xrayStreamConn::abort(const util::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!abortErr_) abortErr_ = err;
  }
  appReset_.store(true);
  Close();
}

// The flow pointer is copied under the lock and used outside it, which keeps the flow alive if
// finishFlow drops it meanwhile.
void xrayStreamConn::onData(std::span<const std::uint8_t> data) {
  std::shared_ptr<xrayFlow> flow;
  {
    std::lock_guard lock(mu_);
    flow = flow_;
  }
  if (flow) flow->noteRxData(data);
  if (tracker_->markData() && probe_) host_->resetRedials();
}

// Chooses the error by what is known: a tracker verdict plus a broken link gives a broken-flow
// error, a verdict with another failure gives a text naming both, and a broken link without a
// verdict keeps its error but gains the reset flag.
util::Error xrayStreamConn::readFailure(const util::Error& readErr) {
  auto trErr = tracker_->error();
  if (trErr && pipeBroken(readErr)) return xrayFlowBroken(*trErr, readErr);
  if (trErr)
    return util::Error::withCause(
        "xray outbound: " + xrayShownError(*trErr) + ": " + xrayShownError(readErr), readErr);
  // The engine cut the flow without saying why: still a cut, never a complete reply.
  if (pipeBroken(readErr)) return readErr.withFlags(util::ErrorFlag::kResetsFlow);
  return readErr;
}

// A result of zero without an error means the end of the stream (or an empty buffer). Once either
// the stream or its read half is closed, the caller gets the abort error if there is one, else
// that end.
util::Task<util::Result<std::size_t>> xrayStreamConn::Read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (closed_.load() || readClosed_.load()) {
    if (auto a = abortErr()) co_return util::fail(*a);
    co_return std::size_t{0};
  }
  if (buf.empty()) co_return std::size_t{0};
  {
    std::unique_lock lock(mu_);
    // Held bytes go out before the link is read, which keeps their order. With 10 bytes pending
    // and a buffer of 4, this call returns 4 and leaves 6 for the next.
    if (!pending_.empty()) {
      std::size_t n = std::min(buf.size(), pending_.size());
      std::copy_n(pending_.begin(), n, buf.begin());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      auto flow = flow_;
      lock.unlock();
      if (flow) flow->noteRxData(buf.first(n));
      co_return n;
    }
  }
  auto link = link_;
  // Tells CloseRead that a read is waiting on the link, so that it leaves a request in
  // discardWanted_ instead of starting a second reader beside this one.
  reading_.store(true);
  auto reading = link->Read(buf);
  auto r = co_await std::move(reading);
  reading_.store(false);
  if (r && *r > 0) {
    onData(buf.first(*r));
    // CloseRead came while this read waited: the discard takes over the downlink from here.
    if (discardWanted_.exchange(false)) startDiscard();
    if (readClosed_.load()) co_return std::size_t{0};
    co_return *r;
  }
  // Nothing is left to discard after an end or an error, so a request made during the wait is
  // withdrawn.
  downlinkEnded_.store(true);
  discardWanted_.store(false);
  if (auto a = abortErr()) co_return util::fail(*a);
  if (closed_.load() || readClosed_.load()) co_return std::size_t{0};
  // An end before any data is itself evidence, so it is judged, but not when this side closed the
  // stream, a verdict already exists or the stream is a background one.
  if (!tracker_->gotData() && !tracker_->error() && !tracker_->background() && !closed_.load())
    tracker_->judge("the proxy side ended the connection before any reply", "rst");
  if (!r && !tracker_->error() &&
      (r.error().hasFlag(util::ErrorFlag::kTimeout) ||
       engines::xray::kindOf(r.error()) == ErrorKind::kTimeout))
    co_return util::fail(util::errDeadlineExceeded());  // an engine timeout reads as a deadline
  if (!r) co_return util::fail(readFailure(r.error()));
  // A clean end on a stream with a recorded verdict is turned into a failure, so the application
  // does not take a cut reply for a complete one.
  if (auto trErr = tracker_->error())
    co_return util::fail(xrayFlowBroken(*trErr, util::Error("EOF")));
  co_return std::size_t{0};
}

// Fires for a write that is still waiting. stalled_ is set before Close so that the woken Write
// reports a deadline rather than the error of the closed link.
void xrayStreamConn::stallFired(std::uint64_t gen) {
  if (writeGen_.load() != gen || closed_.load()) return;
  stalled_.store(true);
  host_->logOutboundError("upstream stopped accepting data for " +
                          util::formatDurationText(kXrayWriteStall) +
                          " (connection dropped to keep the tunnel responsive)");
  Close();
}

// Guards each write with a stall timer. Writes must not overlap, because a second one would change
// the generation and disarm the guard of the first.
util::Task<util::Result<void>> xrayStreamConn::Write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  if (closed_.load() || writeClosed_.load()) {
    if (auto a = abortErr()) co_return util::fail(*a);
    co_return util::fail(errClosedPipe());
  }
  if (data.empty()) co_return util::Result<void>{};
  // The number is odd while a write runs and even after it: the first write gets 1 and leaves 2,
  // the next gets 3. A timer holding 1 therefore does nothing once its write is over.
  const auto gen = writeGen_.fetch_add(1) + 1;
  std::weak_ptr<xrayStreamConn> weak = self;
  auto timer = host_->clock().schedule(kXrayWriteStall, [weak, gen] {
    if (auto s = weak.lock()) s->stallFired(gen);
  });
  {
    std::lock_guard lock(mu_);
    stallTimer_ = timer;
  }
  auto link = link_;
  auto writing = link->Write(data);
  auto r = co_await std::move(writing);
  writeGen_.fetch_add(1);  // the write is over: a late stall timer finds another generation
  timer->cancel();
  if (stalled_.load()) co_return util::fail(util::errDeadlineExceeded());
  if (!r) {
    if (auto a = abortErr()) co_return util::fail(*a);
    co_return util::fail(r.error());
  }
  std::shared_ptr<xrayFlow> flow;
  {
    std::lock_guard lock(mu_);
    flow = flow_;
  }
  if (flow) flow->noteTx(static_cast<std::int64_t>(data.size()));
  // Only the first successful write sets the time from which silence is measured; later writes do
  // not extend the wait.
  if (!wrote_.exchange(true)) {
    tracker_->markWrote(host_->clock().now());
    armSilence();
  }
  co_return util::Result<void>{};
}

// Without a leg name there is nothing to judge and no timer starts. The early timer needs a
// selector, and the later one is left out for background streams, which Close judges instead. The
// armed flags let verdictPending tell a timer that has not fired from one that was never started.
void xrayStreamConn::armSilence() {
  if (tracker_->leg().empty()) return;
  std::weak_ptr<xrayStreamConn> weak = shared_from_this();
  std::lock_guard lock(mu_);
  if (sel_) {
    earlyArmed_.store(true);
    earlyTimer_ = host_->clock().schedule(kXrayEarlySilence, [weak] {
      if (auto s = weak.lock()) s->earlySilenceFired();
    });
  }
  if (!tracker_->background()) {
    silenceArmed_.store(true);
    silenceTimer_ = host_->clock().schedule(kXraySilence, [weak] {
      if (auto s = weak.lock()) s->silenceFired();
    });
  }
}

// A hint to the selector, not a verdict. It is withheld when data came, the stream was abandoned,
// the flow is no longer open, or the leg answered another connection after this one's first write.
void xrayStreamConn::earlySilenceFired() {
  earlyDone_.store(true);
  std::shared_ptr<legSelector> sel;
  std::shared_ptr<xrayFlow> flow;
  {
    std::lock_guard lock(mu_);
    sel = sel_;
    flow = flow_;
  }
  if (!sel || tracker_->gotData() || tracker_->abandoned.load()) return;
  if (flow && flow->kill.load() != kFlowOpen) return;
  const auto& leg = tracker_->leg();
  if (host_->legAnsweredSince(leg, tracker_->wroteAt())) return;
  sel->onEarlySilence(leg);
}

// Ends in one of two ways: if the leg answered others since the first write, its silent carriers
// are drained and the leg is not blamed; otherwise the tracker records a verdict against it.
void xrayStreamConn::silenceFired() {
  silenceDone_.store(true);
  if (tracker_->gotData() || closed_.load()) return;
  const auto& leg = tracker_->leg();
  if (host_->legAnsweredSince(leg, tracker_->wroteAt())) {
    // The leg works; this connection's carrier is what went quiet.
    bool withSel = false;
    {
      std::lock_guard lock(mu_);
      withSel = sel_ != nullptr;
    }
    if (host_->drainSilentCarriers(leg) && shared_ && withSel)
      host_->poolLog("[sel] " + leg + ": a connection heard nothing for " +
                     util::formatDurationText(kXraySilence) +
                     " while the leg answered others — its carriers drained (not evidence)");
    return;
  }
  tracker_->judge(
      "no reply within " + util::formatDurationText(kXraySilence) + " of the first write", "hello");
}

util::Result<void> xrayStreamConn::CloseWrite() {
  if (writeClosed_.exchange(true)) return {};
  std::shared_ptr<xrayFlow> flow;
  {
    std::lock_guard lock(mu_);
    flow = flow_;
  }
  if (flow) flow->wclosed.store(true);
  // A muxed stream shares its carrier: its end travels with the release instead.
  if (!muxed_ && !uplinkClosed_.exchange(true)) (void)link_->CloseWrite();
  stopDiscard();
  considerRelease();
  return {};
}

// Reading stops for the application, yet the link may still need a reader to keep moving. An ended
// downlink is closed directly, a waiting Read takes the discard over when it returns, and
// otherwise the discard starts here.
util::Result<void> xrayStreamConn::CloseRead() {
  if (readClosed_.exchange(true)) return {};
  if (!closed_.load()) {
    if (downlinkEnded_.load()) {
      (void)link_->CloseRead();
    } else if (reading_.load()) {
      discardWanted_.store(true);
    } else {
      startDiscard();
    }
  }
  {
    std::lock_guard lock(mu_);
    pending_.clear();
    pending_.shrink_to_fit();
  }
  considerRelease();
  return {};
}

// Acts only when both halves are closed and nothing has closed the stream yet. Queued uplink
// bytes, or an end the engine has taken while the reply is still open, call for a flush; closing
// the link at once would cut them off.
void xrayStreamConn::considerRelease() {
  if (!readClosed_.load() || !writeClosed_.load() || closed_.load()) return;
  tracker_->abandoned.store(true);
  if (link_->uplinkQueued() > 0 || (link_->finTaken() && !downlinkEnded_.load())) {
    CloseFlush();
    return;
  }
  if (closed_.exchange(true)) return;
  stopDiscard();
  releaseNow();
}

// Moving the pointer out under the lock makes done() run at most once, whichever closing path
// arrives first.
void xrayStreamConn::finishFlow() {
  std::shared_ptr<xrayFlow> flow;
  {
    std::lock_guard lock(mu_);
    flow = std::move(flow_);
  }
  if (flow) flow->done();
}

void xrayStreamConn::releaseNow() {
  if (released_.exchange(true)) return;
  finishFlow();
  if (slot_) slot_->clear();
  if (muxed_) {
    if (!uplinkClosed_.exchange(true)) (void)link_->CloseWrite();
    std::weak_ptr<xrayStreamConn> weak = shared_from_this();
    auto link = link_;
    auto ctx = ctx_;
    auto t = host_->clock().schedule(kXrayMuxRelease, [link, ctx] {
      link->Close();
      ctx.cancel();
    });
    std::lock_guard lock(mu_);
    releaseTimer_ = std::move(t);
    return;
  }
  link_->Close();
  ctx_.cancel();
}

void xrayStreamConn::Close() {
  readClosed_.store(true);
  writeClosed_.store(true);
  tracker_->abandoned.store(true);
  if (closed_.exchange(true) && released_.load()) return;
  stopDiscard();
  {
    std::lock_guard lock(mu_);
    for (auto* t : {&earlyTimer_, &silenceTimer_})
      if (*t) (*t)->cancel();
  }
  if (tracker_->background() && !tracker_->gotData())
    tracker_->judge(kXrayBackgroundMissWhy, "hello");
  if (released_.exchange(true)) return;
  finishFlow();
  if (slot_) slot_->clear();
  link_->Close();
  ctx_.cancel();
}

// A verdict is open while an armed silence timer has not fired, or while the flow has received
// more than 0 but fewer than kFlowBandHi bytes and its band check is not switched off.
bool xrayStreamConn::verdictPending() const {
  if ((earlyArmed_.load() && !earlyDone_.load()) || (silenceArmed_.load() && !silenceDone_.load()))
    return true;
  std::lock_guard lock(mu_);
  return flow_ && !flow_->bandOff.load() && flow_->rx.load() < kFlowBandHi && flow_->rx.load() > 0;
}

void xrayStreamConn::CloseFlush() {
  if (flushing_.exchange(true)) return;
  flushMode_.store(true);
  stopDiscard();
  readClosed_.store(true);
  writeClosed_.store(true);
  closed_.store(true);
  tracker_->abandoned.store(true);
  {
    std::lock_guard lock(mu_);
    pending_.clear();
  }
  if (!(muxed_ && verdictPending()) && !uplinkClosed_.exchange(true)) (void)link_->CloseWrite();
  auto self = shared_from_this();
  // The end of the session ends the flush (and the drain under it) at once.
  if (drains_) {
    std::weak_ptr<xrayStreamConn> weak = self;
    auto unreg = flowDrainAdd(drains_.get(), [weak] {
      if (auto s = weak.lock()) s->endFlushNow();
    });
    std::lock_guard lock(mu_);
    flushReg_ = std::move(unreg);
  }
  spawn(host_->executor(), flushLoop(self));
}

// A tenth of the limit, held between 10 ms and 1 s: a limit of 5 s polls every 500 ms, one of 30 s
// every second.
util::Duration xrayStreamConn::pollStep(util::Duration limit) const {
  return std::clamp<util::Duration>(limit / 10, std::chrono::milliseconds(10),
                                    std::chrono::seconds(1));
}

util::Task<void> xrayStreamConn::flushLoop(std::shared_ptr<xrayStreamConn> self) {
  auto& clock = self->host_->clock();
  const auto start = clock.now();
  // The downlink is still read (and counted) while the uplink drains.
  if (!self->downlinkEnded_.load() && !self->discarding_.exchange(true))
    spawn(self->host_->executor(), discardLoop(self));
  auto ctx = util::Context::background();
  while (self->link_->uplinkQueued() > 0 && clock.now() - start < kXrayFlushUplink &&
         !self->released_.load()) {
    auto sleeping = clock.sleep(ctx, self->pollStep(kXrayFlushUplink));
    co_await std::move(sleeping);
  }
  if (!self->uplinkClosed_.exchange(true)) (void)self->link_->CloseWrite();
  // What the application sent may still sit in the carrier's kernel queue: closing it now could
  // cut it off, so the carrier drains first.
  if (self->link_->uplinkEnded() && !self->released_.load()) {
    if (auto drain = self->carrierDrainStart()) {
      while (!drain->over(clock.now(), self->released_.load())) {
        auto sleeping = clock.sleep(ctx, kXrayCarrierDrainPoll);
        co_await std::move(sleeping);
      }
      drain->end();
    }
  }
  // A verdict still pending waits for the first reply, within the first-data limit.
  auto wrote = self->tracker_->wroteAt();
  while (!self->released_.load() && !self->downlinkEnded_.load() && wrote != util::TimePoint{} &&
         !self->tracker_->gotData() && clock.now() - wrote < kXrayFlushFirstData) {
    auto sleeping = clock.sleep(ctx, self->pollStep(kXrayFlushFirstData));
    co_await std::move(sleeping);
  }
  // Then the rest of the reply, within the downlink limit.
  while (!self->released_.load() && !self->downlinkEnded_.load() &&
         clock.now() - start < kXrayFlushDownlink && self->tracker_->gotData()) {
    auto sleeping = clock.sleep(ctx, self->pollStep(kXrayFlushDownlink));
    co_await std::move(sleeping);
  }
  self->discardQuit_.store(true);
  self->released_.store(true);
  self->finishFlow();
  if (self->slot_) self->slot_->clear();
  self->link_->Close();
  self->ctx_.cancel();
  std::function<void()> unreg;
  {
    std::lock_guard lock(self->mu_);
    unreg = std::move(self->flushReg_);
  }
  if (unreg) unreg();
}

void xrayStreamConn::endFlushNow() {
  discardQuit_.store(true);
  released_.store(true);
  finishFlow();
  if (slot_) slot_->clear();
  link_->Close();
  ctx_.cancel();
}

bool xrayStreamConn::carrierHolds() const {
  if (!slot_ || !link_->uplinkEnded()) return false;
  return slot_->holds(carrierState_);
}

std::shared_ptr<xrayCarrierDrain> xrayStreamConn::carrierDrainStart() {
  if (!slot_) return nullptr;
  auto conns = slot_->take();
  if (conns.empty()) return nullptr;
  std::weak_ptr<xrayConnHost> weakHost = host_;
  return xrayCarrierDrainBegin(conns, host_->clock().now(), kXrayCarrierDrainStall,
                               kXrayCarrierDrainMax, carrierState_, true,
                               [weakHost](const std::string& line) {
                                 if (auto h = weakHost.lock()) h->poolLog(line);
                               });
}

legsel::legConnStage xrayStreamConn::legStage() const {
  legsel::legConnStage st;
  st.own = slot_ != nullptr;
  st.muxed = muxed_;
  st.shared = shared_;
  st.taken = link_->bytesTaken() > 0;
  if (!slot_) return st;
  auto p = slot_->peek();
  st.tcp = p.conn != nullptr;
  st.hop = p.hop != nullptr;
  const auto& probed = p.conn ? p.conn : p.hop;
  if (probed) {
    if (auto k = carrierState_(probed); k && k->waitKnown) {
      st.waitKnown = true;
      st.waits = k->waits;
      st.rx = k->rx;
    }
  }
  return st;
}

void xrayStreamConn::startDiscard() {
  // Nothing of an ended session keeps reading for it.
  if (drains_ && drains_->sessionEnded()) return;
  if (discarding_.exchange(true)) return;
  discardQuit_.store(false);
  spawn(host_->executor(), discardLoop(shared_from_this()));
}

void xrayStreamConn::stopDiscard() {
  discardQuit_.store(true);
}

util::Task<void> xrayStreamConn::discardLoop(std::shared_ptr<xrayStreamConn> self) {
  if (self->drains_) {
    std::weak_ptr<xrayStreamConn> weakSelf = self;
    auto unreg = flowDrainAdd(self->drains_.get(), [weakSelf] {
      if (auto s = weakSelf.lock()) {
        s->discardQuit_.store(true);
        s->flushMode_.store(false);
        s->link_->Close();
      }
    });
    std::lock_guard lock(self->mu_);
    self->discardReg_ = std::move(unreg);
  }
  auto& clock = self->host_->clock();
  const auto start = clock.now();
  std::vector<std::uint8_t> buf(16 * 1024);
  std::weak_ptr<xrayStreamConn> weak = self;
  // The downlink limit ends the discard by interrupting the link under the pending read.
  auto limit = clock.schedule(kXrayFlushDownlink, [weak] {
    if (auto s = weak.lock()) {
      s->discardQuit_.store(true);
      s->flushMode_.store(false);
      s->link_->Close();
    }
  });
  for (;;) {
    const bool flush = self->flushMode_.load();
    if (flush ? self->released_.load() : self->discardQuit_.load()) break;
    // A plain discard only keeps the engine moving until it has delivered the uplink.
    if (!flush && self->link_->uplinkEnded() && self->link_->uplinkQueued() == 0) break;
    if (clock.now() - start >= kXrayFlushDownlink) break;
    auto link = self->link_;
    auto reading = link->Read(buf);
    auto r = co_await std::move(reading);
    if (!r || *r == 0) {
      self->downlinkEnded_.store(true);
      break;
    }
    std::shared_ptr<xrayFlow> flow;
    {
      std::lock_guard lock(self->mu_);
      flow = self->flow_;
    }
    if (flow) flow->noteRx(static_cast<std::int64_t>(*r));
    if (self->tracker_->markData() && self->probe_) self->host_->resetRedials();
  }
  limit->cancel();
  {
    std::function<void()> unreg;
    {
      std::lock_guard lock(self->mu_);
      unreg = std::move(self->discardReg_);
    }
    if (unreg) unreg();
  }
  self->discarding_.store(false);
  if (!self->flushMode_.load() && !self->closed_.load()) (void)self->link_->CloseRead();
}

}  // namespace config::xray
