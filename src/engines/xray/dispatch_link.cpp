#include "engines/xray/dispatch_link.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "engines/xray/errors.h"
#include "util/async.h"
#include "util/duration_text.h"

namespace engines::xray {

namespace {

enum class Phase { kDialing, kFlushing, kOpen, kFailed, kClosed };

// What reads and writes see once the relay is gone: a broken pipe, with why beside it.
util::Error brokenPipe(const std::optional<util::Error>& why) {
  util::Error pipe = why ? util::Error::withCause("io: read/write on closed pipe", *why)
                         : util::Error("io: read/write on closed pipe");
  return withKind(pipe.withFlags(util::ErrorFlag::kResetsFlow), ErrorKind::kClosed);
}

// Writes after open go to the outbound in pieces of at most this (the buffer size, or a small
// piece when the relay has no buffer), so no more than that is queued for the flow at once.
std::size_t pieceOf(std::size_t bufferBytes) {
  return bufferBytes == 0 ? 16 * 1024 : std::max<std::size_t>(bufferBytes, 1024);
}

}  // namespace

struct DispatchLink::State : std::enable_shared_from_this<State> {
  State(util::Executor e, util::Clock* c, RelayPolicy p, util::Context ctx)
      : ex(std::move(e)),
        clock(c),
        policy(p),
        dialCtx(std::move(ctx)),
        connected(util::Signal::make(ex)),
        writable(util::Signal::make(ex)) {}

  const util::Executor ex;
  util::Clock* const clock;
  const RelayPolicy policy;
  util::Context dialCtx;
  // Fire once: the dial ended (readers may go on), the buffered uplink went out (writers may).
  const std::shared_ptr<util::Signal> connected;
  const std::shared_ptr<util::Signal> writable;

  mutable std::mutex mu;
  Phase phase = Phase::kDialing;
  std::shared_ptr<net::StreamConn> conn;
  std::vector<std::uint8_t> pending;  // written while dialing
  std::optional<util::Error> failure;
  bool closeWriteAsked = false, closeReadAsked = false, closeFlushAsked = false;
  bool nodeEnded = false, callerEnded = false;
  util::Duration timeout{0};
  std::string timeoutName;
  std::shared_ptr<util::Timer> timer;

  std::atomic<util::Duration::rep> lastActivity{0};
  std::atomic<std::size_t> queued{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> endAsked{false};
  std::atomic<bool> finTaken{false};

  // A close may have zeroed the count meanwhile: it never wraps below zero.
  void takeQueued(std::size_t n) {
    auto cur = queued.load();
    while (!queued.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
    }
  }

  // Under mu: the caller's end was passed on (or the flow has none to pass): the downlink's own
  // timeout starts.
  void callerEndedLocked() {
    if (callerEnded) return;
    callerEnded = true;
    rearmLocked();
  }

  void touch() {
    if (clock) lastActivity.store(clock->now().time_since_epoch().count());
  }

  std::shared_ptr<util::Timer> scheduleCheck(util::Duration after) {
    std::weak_ptr<State> weak = weak_from_this();
    return clock->schedule(after, [weak] {
      if (auto self = weak.lock()) self->check();
    });
  }

  // Under mu: a new timeout, watched from now (a direction's end starts its own watch).
  void armLocked(util::Duration d, std::string name) {
    if (!clock || phase == Phase::kClosed || phase == Phase::kFailed) return;
    if (timer) timer->cancel();
    timeout = std::max(d, util::Duration::zero());
    timeoutName = std::move(name);
    touch();
    timer = scheduleCheck(timeout);
  }

  // Under mu: both directions ended, nothing left to watch.
  void disarmLocked() {
    if (timer) timer->cancel();
    timer.reset();
  }

  // Under mu: after one side's end, the other direction's timeout.
  void rearmLocked() {
    if (nodeEnded && callerEnded) return disarmLocked();
    if (nodeEnded) {
      util::Duration d = policy.uplinkOnly;
      std::string name = "uplinkOnly";
      if (policy.uplinkWatch > util::Duration::zero() && policy.uplinkWatch < d) {
        d = policy.uplinkWatch;
        name = "the uplink watch after the node's end";
      }
      return armLocked(d, std::move(name));
    }
    if (callerEnded) return armLocked(policy.downlinkOnly, "downlinkOnly");
  }

  void check() {
    std::shared_ptr<net::StreamConn> c;
    bool wasDialing = false;
    {
      std::lock_guard lock(mu);
      if (phase == Phase::kClosed || phase == Phase::kFailed || !timer) return;
      const auto idle = clock->now().time_since_epoch() - util::Duration(lastActivity.load());
      if (idle < timeout) {
        timer = scheduleCheck(timeout - idle);
        return;
      }
      wasDialing = phase == Phase::kDialing;
      phase = Phase::kClosed;
      failure = engineError(ErrorKind::kClosed, "xray-schema engine: the relay was idle for " +
                                                    util::formatDurationText(timeout) + " (" +
                                                    timeoutName + ")");
      c = conn;
      pending.clear();
      queued.store(0);
      timer.reset();
    }
    endAll(c, wasDialing);
  }

  // After the phase went to closed: the stream closes, a running dial ends, waiters wake.
  void endAll(const std::shared_ptr<net::StreamConn>& c, bool wasDialing) {
    if (wasDialing) dialCtx.cancel(brokenPipe(failure));
    if (c) c->Close();
    connected->fire();
    writable->fire();
  }

  // Writes `data` to the open stream in pieces, keeping the counters.
  util::Task<util::Result<void>> writeOut(std::shared_ptr<net::StreamConn> c,
                                          std::span<const std::uint8_t> data, bool counted) {
    const std::size_t piece = pieceOf(policy.bufferBytes);
    while (!data.empty()) {
      auto part = data.first(std::min(data.size(), piece));
      if (!counted) queued.fetch_add(part.size());
      auto write = c->Write(part);
      auto r = co_await std::move(write);
      takeQueued(part.size());
      if (!r) co_return r;
      taken.fetch_add(part.size());
      touch();
      data = data.subspan(part.size());
    }
    co_return util::Result<void>{};
  }

  std::optional<util::Error> failureNow() const {
    std::lock_guard lock(mu);
    return failure;
  }
};

DispatchLink::DispatchLink(util::Executor ex, util::Clock* clock, std::string tag,
                           RelayPolicy policy, util::Context dialCtx)
    : tag_(std::move(tag)),
      s_(std::make_shared<State>(std::move(ex), clock, policy, std::move(dialCtx))) {
  std::lock_guard lock(s_->mu);
  s_->armLocked(policy.connIdle, "connIdle");
}

DispatchLink::~DispatchLink() {
  Close();
}

util::Task<void> DispatchLink::attach(util::Result<std::shared_ptr<net::StreamConn>> r) {
  auto s = s_;
  if (!r) {
    {
      std::lock_guard lock(s->mu);
      if (s->phase != Phase::kDialing) co_return;
      s->phase = Phase::kFailed;
      s->failure = r.error();
      s->pending.clear();
      s->queued.store(0);
      s->disarmLocked();
    }
    s->connected->fire();
    s->writable->fire();
    co_return;
  }
  std::shared_ptr<net::StreamConn> c = *r;
  std::vector<std::uint8_t> early;
  {
    std::lock_guard lock(s->mu);
    if (s->phase != Phase::kDialing) {
      // Closed while the dial ran: the stream it made has no one to serve.
      c->Close();
      co_return;
    }
    s->phase = Phase::kFlushing;
    s->conn = c;
    early.swap(s->pending);
  }
  s->touch();
  s->connected->fire();
  // What was written during the dial goes first; the queued count already holds it.
  std::optional<util::Error> lost;
  if (!early.empty()) {
    auto flush = s->writeOut(c, early, true);
    if (auto ok = co_await std::move(flush); !ok) lost = ok.error();
  }
  bool closeWrite = false, closeRead = false, closeFlush = false;
  {
    std::lock_guard lock(s->mu);
    if (lost) {
      if (s->phase == Phase::kFlushing) {
        s->phase = Phase::kFailed;
        s->failure = *lost;
        s->disarmLocked();
      }
    } else if (s->phase == Phase::kFlushing) {
      s->phase = Phase::kOpen;
      closeWrite = s->closeWriteAsked;
      closeRead = s->closeReadAsked;
      closeFlush = s->closeFlushAsked;
    }
  }
  if (lost) s->queued.store(0);
  if (closeWrite && c->CloseWrite()) {
    s->finTaken.store(true);
    std::lock_guard lock(s->mu);
    s->callerEndedLocked();
  }
  if (closeRead) (void)c->CloseRead();
  if (closeFlush) c->CloseFlush();
  s->writable->fire();
}

util::Task<util::Result<std::size_t>> DispatchLink::Read(std::span<std::uint8_t> buf) {
  auto s = s_;
  std::shared_ptr<net::StreamConn> c;
  std::shared_ptr<util::Signal> wait;
  {
    std::lock_guard lock(s->mu);
    if (s->phase == Phase::kDialing) wait = s->connected;
  }
  if (wait) {
    auto waited = wait->wait();
    co_await std::move(waited);
  }
  {
    std::lock_guard lock(s->mu);
    if (s->phase == Phase::kClosed || s->phase == Phase::kFailed || !s->conn)
      co_return util::fail(brokenPipe(s->failure));
    c = s->conn;
  }
  auto read = c->Read(buf);
  auto n = co_await std::move(read);
  if (n && *n > 0) {
    s->received.fetch_add(*n);
    s->touch();
    co_return n;
  }
  // The relay closed under the read: say why rather than what the closed socket said.
  if (auto why = s->failureNow()) co_return util::fail(brokenPipe(why));
  if (n && *n == 0 && !buf.empty()) {
    std::lock_guard lock(s->mu);
    if (!s->nodeEnded) {
      s->nodeEnded = true;
      s->rearmLocked();
    }
  }
  co_return n;
}

util::Task<util::Result<void>> DispatchLink::Write(std::span<const std::uint8_t> data) {
  auto s = s_;
  for (;;) {
    std::shared_ptr<util::Signal> wait;
    {
      std::lock_guard lock(s->mu);
      if (s->phase == Phase::kClosed || s->phase == Phase::kFailed)
        co_return util::fail(brokenPipe(s->failure));
      if (s->phase == Phase::kOpen) break;
      if (s->phase == Phase::kDialing) {
        // The dial is still running: the relay buffer takes what fits, the rest waits for it.
        const std::size_t room = s->policy.bufferBytes > s->pending.size()
                                     ? s->policy.bufferBytes - s->pending.size()
                                     : 0;
        const std::size_t fit = std::min(room, data.size());
        if (fit > 0) {
          s->pending.insert(s->pending.end(), data.begin(),
                            data.begin() + static_cast<std::ptrdiff_t>(fit));
          s->queued.fetch_add(fit);
          data = data.subspan(fit);
          s->touch();
        }
        if (data.empty()) co_return util::Result<void>{};
      }
      wait = s->writable;
    }
    auto waited = wait->wait();
    co_await std::move(waited);
  }
  std::shared_ptr<net::StreamConn> c;
  {
    std::lock_guard lock(s->mu);
    c = s->conn;
  }
  auto write = s->writeOut(c, data, false);
  auto r = co_await std::move(write);
  if (!r) {
    if (auto why = s->failureNow()) co_return util::fail(brokenPipe(why));
  }
  co_return r;
}

util::Result<void> DispatchLink::CloseRead() {
  std::shared_ptr<net::StreamConn> c;
  {
    std::lock_guard lock(s_->mu);
    if (s_->phase == Phase::kDialing || s_->phase == Phase::kFlushing) {
      s_->closeReadAsked = true;
      return {};
    }
    c = s_->conn;
  }
  return c ? c->CloseRead() : util::Result<void>{};
}

util::Result<void> DispatchLink::CloseWrite() {
  auto s = s_;
  std::shared_ptr<net::StreamConn> c;
  {
    std::lock_guard lock(s->mu);
    s->endAsked.store(true);
    if (s->phase == Phase::kDialing || s->phase == Phase::kFlushing) {
      // The end follows what waits for the dial.
      s->closeWriteAsked = true;
      return {};
    }
    if (s->phase != Phase::kOpen) return util::fail(brokenPipe(s->failure));
    c = s->conn;
  }
  auto r = c->CloseWrite();
  if (r) s->finTaken.store(true);
  std::lock_guard lock(s->mu);
  s->callerEndedLocked();
  return r;
}

void DispatchLink::Close() {
  auto s = s_;
  std::shared_ptr<net::StreamConn> c;
  bool wasDialing = false;
  {
    std::lock_guard lock(s->mu);
    if (s->phase == Phase::kClosed) return;
    wasDialing = s->phase == Phase::kDialing;
    s->phase = Phase::kClosed;
    c = s->conn;
    s->pending.clear();
    s->queued.store(0);
    s->disarmLocked();
  }
  s->endAll(c, wasDialing);
}

void DispatchLink::CloseFlush() {
  std::shared_ptr<net::StreamConn> c;
  {
    std::lock_guard lock(s_->mu);
    if (s_->phase == Phase::kDialing || s_->phase == Phase::kFlushing) {
      s_->closeFlushAsked = true;
      return;
    }
    c = s_->conn;
  }
  if (c) c->CloseFlush();
}

std::size_t DispatchLink::uplinkQueued() const {
  return s_->queued.load();
}

bool DispatchLink::uplinkEnded() const {
  // The end came and everything before it was taken (or will never be: the flow failed).
  return s_->endAsked.load() && s_->queued.load() == 0;
}

bool DispatchLink::finTaken() const {
  return s_->finTaken.load();
}

std::uint64_t DispatchLink::bytesTaken() const {
  return s_->taken.load();
}

std::uint64_t DispatchLink::bytesReceived() const {
  return s_->received.load();
}

}  // namespace engines::xray
