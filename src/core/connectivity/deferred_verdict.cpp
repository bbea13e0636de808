/*
 * Keeps one UDP verdict per check generation and hands it to the sinks attached for it. A check
 * runs reset, arm and then settle, which await calls once its channel answers or times out. attach
 * queues a sink while the state is armed and serves it straight away once settled. A supported
 * verdict goes directly to the sink, but an unsupported one does so only on the path that was
 * checked; otherwise recheck asks again on the sink's own listener and stores that answer. The
 * steps share State under one mutex, which is released before a sink is called.
 */
#include "core/connectivity/deferred_verdict.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/connectivity/sources.h"
#include "core/connectivity/udp_probe.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/runtime.h"

namespace connectivity {

namespace asio = boost::asio;

namespace {

// Null means supported, so it must become nullopt here: asError would build an error value even
// from null, and the sink would read that as unsupported.
std::optional<util::Error> asOptionalError(const platerrors::PlatformErrorRef& err) {
  if (!err) return std::nullopt;
  return platerrors::asError(err);
}

platerrors::PlatformErrorRef udpError(std::string message) {
  return platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, std::move(message));
}

// Turns what a channel gave into the verdict; `timeoutText` when nothing came in time.
platerrors::PlatformErrorRef verdictOf(const std::optional<ChannelValue>& got,
                                       const char* timeoutText) {
  // Three outcomes: an empty slot gives the timeout text, a closed channel gives its own error,
  // and a delivered value passes through, where null means supported.
  if (!got) return udpError(timeoutText);
  if (got->closed) return udpError("the UDP verdict source went away before its verdict");
  return got->error;
}

// An exception from a sink stops here. Without this, one throwing sink would end the loop in
// settle and the sinks after it would never hear the verdict.
void applySafely(const VerdictApply& apply, const platerrors::PlatformErrorRef& err) {
  try {
    apply(asOptionalError(err));
  } catch (...) {
    util::log::error("recovered panic in a deferred UDP verdict sink",
                     {{"panic", util::describeException(std::current_exception())}});
  }
}

}  // namespace

// Held by shared_ptr so that await and recheck can keep it alive through shared_from_this while
// they are suspended. The fields from generation_ down are guarded by mu_.
struct DeferredUDPVerdict::State : std::enable_shared_from_this<State> {
  State(util::Executor ex, util::Clock& clock) : ex_(std::move(ex)), clock_(clock) {}

  struct Sink {
    std::shared_ptr<net::PacketListener> listener;
    VerdictApply apply;
  };
  std::uint64_t reset();
  void arm(std::uint64_t gen, std::shared_ptr<net::PacketListener> listener);
  void await(std::uint64_t gen, VerdictChannelRef channel);
  void settle(std::uint64_t gen, platerrors::PlatformErrorRef err);
  bool attach(std::shared_ptr<net::PacketListener> listener, VerdictApply apply);
  std::string state() const;
  void deliver(const Sink& sink, const std::shared_ptr<net::PacketListener>& checked,
               const platerrors::PlatformErrorRef& err, std::uint64_t gen);
  static util::Task<void> recheck(std::shared_ptr<State> self, std::uint64_t gen, Sink sink);

  util::Executor ex_;
  util::Clock& clock_;
  mutable std::mutex mu_;
  // Starts at 0, so the first reset returns 1. A task carries the number it was started with and
  // compares it under mu_ before it writes a result.
  std::uint64_t generation_ = 0;
  // While armed_ is set, attach queues and state reports pending, whatever settled_ says; both
  // flags false means there is no verdict to wait for.
  bool armed_ = false;
  bool settled_ = false;
  platerrors::PlatformErrorRef error_;
  // The listener the stored error_ was measured on; deliver compares sinks with it to decide
  // whether an unsupported verdict applies to them.
  std::shared_ptr<net::PacketListener> checked_;
  std::int64_t armedWallNs_ = 0;
  // Filled only while armed_ is set and emptied by settle or reset, so a queued sink is taken out
  // at most once.
  std::vector<Sink> sinks_;
};

DeferredUDPVerdict::DeferredUDPVerdict(util::Executor ex, util::Clock& clock)
    : s_(std::make_shared<State>(std::move(ex), clock)) {}

std::uint64_t DeferredUDPVerdict::reset() {
  return s_->reset();
}
void DeferredUDPVerdict::arm(std::uint64_t gen, std::shared_ptr<net::PacketListener> listener) {
  s_->arm(gen, std::move(listener));
}
void DeferredUDPVerdict::await(std::uint64_t gen, VerdictChannelRef channel) {
  s_->await(gen, std::move(channel));
}
void DeferredUDPVerdict::settle(std::uint64_t gen, platerrors::PlatformErrorRef err) {
  s_->settle(gen, std::move(err));
}
bool DeferredUDPVerdict::attach(std::shared_ptr<net::PacketListener> listener, VerdictApply apply) {
  return s_->attach(std::move(listener), std::move(apply));
}
std::string DeferredUDPVerdict::state() const {
  return s_->state();
}

DeferredUDPVerdict& DeferredUDPVerdict::global() {
  // Allocated once, on first use, and never deleted, so no destructor runs at process exit while
  // tasks or callers may still reach it.
  static auto* state =
      new DeferredUDPVerdict(util::Runtime::global().executor(), util::Runtime::global().clock());
  return *state;
}

std::uint64_t DeferredUDPVerdict::State::reset() {
  std::lock_guard lock(mu_);
  ++generation_;
  armed_ = false;
  settled_ = false;
  error_.reset();
  checked_.reset();
  armedWallNs_ = 0;
  // Sinks still waiting on the old generation are dropped without a call; their owners must attach
  // again to hear about the new one.
  sinks_.clear();
  return generation_;
}

void DeferredUDPVerdict::State::arm(std::uint64_t gen,
                                    std::shared_ptr<net::PacketListener> listener) {
  std::lock_guard lock(mu_);
  // A check that was overtaken by a reset must not arm the newer generation, or sinks would queue
  // for a verdict that settle would then reject.
  if (gen != generation_) return;
  armed_ = true;
  checked_ = std::move(listener);
  armedWallNs_ = clock_.wallNowNs();
}

void DeferredUDPVerdict::State::await(std::uint64_t gen, VerdictChannelRef channel) {
  // The lambda captures nothing and takes what it needs as parameters, because those are copied
  // into the coroutine frame while captures would die with the lambda object when await returns.
  auto task = [](std::shared_ptr<State> self, std::uint64_t forGen,
                 VerdictChannelRef ch) -> util::Task<void> {
    try {
      auto waiting = ch->wait(self->clock_, kUDPVerdictWait);
      auto got = co_await std::move(waiting);
      self->settle(forGen, verdictOf(got, "UDP connectivity check timed out"));
    } catch (...) {
      util::log::error("recovered panic while settling the deferred UDP verdict",
                       {{"panic", util::describeException(std::current_exception())}});
    }
  };
  asio::co_spawn(ex_, task(shared_from_this(), gen, std::move(channel)), asio::detached);
}

void DeferredUDPVerdict::State::settle(std::uint64_t gen, platerrors::PlatformErrorRef err) {
  std::shared_ptr<net::PacketListener> checked;
  std::int64_t armedAt = 0;
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mu_);
    // The generation may have moved on while the channel was awaited. Returning before any field
    // is touched leaves the newer check's flags and sinks as they are.
    if (gen != generation_) {
      util::log::debug("deferred UDP verdict of a superseded check dropped",
                       {{"generation", gen}, {"current", generation_}});
      return;
    }
    armed_ = false;
    settled_ = true;
    error_ = err;
    checked = checked_;
    armedAt = armedWallNs_;
    // Taking the sinks in the same locked step that clears armed_ leaves no gap: a concurrent
    // attach either lands in this batch or finds settled_ set and delivers by itself.
    sinks.swap(sinks_);
  }
  // Nanoseconds to whole milliseconds: armed at 5'000'000'000 and settled at 5'340'000'000 gives
  // 340. A zero start means the generation was settled without being armed, and is logged as 0ms.
  const auto afterMs = armedAt == 0 ? 0 : (clock_.wallNowNs() - armedAt) / 1'000'000;
  std::string after = std::to_string(afterMs) + "ms";
  if (err) {
    util::log::warn(
        "deferred UDP verdict: UNSUPPORTED - the tunnel moves new UDP flows to the DNS fallback",
        {{"afterConnected", after}, {"err", err->Error()}});
  } else {
    util::log::info("deferred UDP verdict: supported", {{"afterConnected", after}});
  }
  // Runs after the lock is released, since a sink that calls attach or state would otherwise block
  // on mu_, which is not recursive.
  for (const auto& s : sinks) deliver(s, checked, err, gen);
}

void DeferredUDPVerdict::State::deliver(const Sink& sink,
                                        const std::shared_ptr<net::PacketListener>& checked,
                                        const platerrors::PlatformErrorRef& err,
                                        std::uint64_t gen) {
  // A supported verdict is passed on whatever the listener. An unsupported one is applied at once
  // only if the sink uses the checked path.
  if (!err || samePacketListener(sink.listener, checked)) {
    applySafely(sink.apply, err);
    return;
  }
  // The check ran on another client than the sink's: its "unsupported" may not hold for this
  // path, so ask again on the sink's own listener.
  auto t = recheck(shared_from_this(), gen, sink);
  asio::co_spawn(ex_, std::move(t), asio::detached);
}

util::Task<void> DeferredUDPVerdict::State::recheck(std::shared_ptr<State> self, std::uint64_t gen,
                                                    Sink sink) {
  util::Clock& clock_ = self->clock_;
  platerrors::PlatformErrorRef err;
  // Stays false when there is no source, when it threw or returned null, or when its channel
  // closed without a verdict; each of these leads to the probe below.
  bool decided = false;
  try {
    VerdictChannelRef fromSource;
    if (auto source = udpVerdictSource()) {
      try {
        fromSource = source(sink.listener);
      } catch (...) {
        util::log::error(
            "recovered panic in the UDP connect-verdict source - running the UDP connectivity "
            "probe instead",
            {{"panic", util::describeException(std::current_exception())}});
        // The handler only clears the channel and lets control fall through, because co_await is
        // not allowed inside a catch block and the probe has to be awaited.
        fromSource = nullptr;
      }
    }
    if (fromSource) {
      auto waiting = fromSource->wait(clock_, kUDPVerdictWait);
      auto got = co_await std::move(waiting);
      // A timeout counts as an answer and skips the probe, whereas a closed channel does not. A
      // source that closes after 11 s can therefore be followed by a probe wait of up to 12 s
      // more.
      if (!got) {
        err = udpError("UDP connectivity re-check timed out");
        decided = true;
      } else if (!got->closed) {
        err = got->error;
        decided = true;
      }
    }
    if (!decided) {
      auto probe =
          startUDPProbe(self->ex_, clock_, sink.listener, "panic in the UDP connectivity re-check");
      auto waiting = probe->wait(clock_, kUDPVerdictWait);
      auto got = co_await std::move(waiting);
      err = verdictOf(got, "UDP connectivity re-check timed out");
    }
  } catch (...) {
    err = udpError("panic in the UDP connectivity re-check");
  }
  {
    std::lock_guard lock(self->mu_);
    // A reset during the waits makes this answer stale, so it is neither stored nor passed to the
    // sink.
    if (gen != self->generation_) co_return;
    self->settled_ = true;
    self->error_ = err;
    // Stored together with the error, so a later attach on this same listener gets the answer
    // directly instead of starting another re-check.
    self->checked_ = sink.listener;
  }
  if (err) {
    util::log::warn("deferred UDP re-check on the tunnel's own client: UNSUPPORTED",
                    {{"err", err->Error()}});
  } else {
    util::log::info("deferred UDP re-check on the tunnel's own client: supported");
  }
  applySafely(sink.apply, err);
}

bool DeferredUDPVerdict::State::attach(std::shared_ptr<net::PacketListener> listener,
                                       VerdictApply apply) {
  if (!apply) return false;
  Sink sink{std::move(listener), std::move(apply)};
  std::shared_ptr<net::PacketListener> checked;
  platerrors::PlatformErrorRef err;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Tested before settled_, and the sink is moved only on this returning branch, so it is still
    // intact for the deliver call below.
    if (armed_) {
      sinks_.push_back(std::move(sink));
      return true;
    }
    if (!settled_) return false;
    checked = checked_;
    err = error_;
    gen = generation_;
  }
  deliver(sink, checked, err, gen);
  return true;
}

std::string DeferredUDPVerdict::State::state() const {
  std::lock_guard lock(mu_);
  // For example "3:pending" while generation 3 is armed, then "3:supported" once it settles with a
  // null error.
  if (armed_) return std::to_string(generation_) + ":pending";
  if (settled_) return std::to_string(generation_) + (error_ ? ":unsupported" : ":supported");
  return {};
}

bool samePacketListener(const std::shared_ptr<net::PacketListener>& a,
                        const std::shared_ptr<net::PacketListener>& b) {
  // A missing listener matches nothing, not even another missing one, so an unsupported verdict
  // then leads to a re-check rather than being applied.
  if (!a || !b) return false;
  if (a == b) return true;
  try {
    auto identity = udpPathIdentity();
    if (!identity) return false;
    auto ia = identity(a);
    auto ib = identity(b);
    // Both identities must be present: two nullopt values would compare equal as optionals, yet
    // say nothing about the paths.
    return ia && ib && *ia == *ib;
  } catch (...) {
    return false;
  }
}

bool AttachDeferredUDPVerdict(const std::shared_ptr<net::PacketListener>& listener,
                              VerdictApply apply) {
  return DeferredUDPVerdict::global().attach(listener, std::move(apply));
}
std::uint64_t deferredUDPReset() {
  return DeferredUDPVerdict::global().reset();
}
std::string DeferredUDPVerdictState() {
  return DeferredUDPVerdict::global().state();
}

}  // namespace connectivity
