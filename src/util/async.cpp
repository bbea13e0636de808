#include "util/async.h"
#include "util/async_test_hooks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

namespace asio = boost::asio;

namespace util {

// The waiter's completion handler is parked in the signal; fire() and a cancellation of the wait
// take it out under the mutex and queue it on the waiter's own executor: one hand-off per
// wake-up, no strand or timer behind it.

namespace {

// Parked waiters of one execution context. A parked handler owns its coroutine's frame, which
// owns the signal: when the context shuts down, the handlers still parked are destroyed here (as
// the context destroys its own pending operations), so no frame outlives it in a cycle. Every
// wait parks and every wake unparks, from all threads: the set is split into shards of intrusive
// lists, so that neither takes one process-wide lock nor allocates.
struct ParkedSet {
  static constexpr std::size_t kShards = 32;
  struct Shard {
    std::mutex mu;
    Signal::Impl* head = nullptr;
  };
  std::atomic<bool> down{false};
  Shard shards[kShards];
  Shard& shardOf(const void* p) {
    return shards[(reinterpret_cast<std::uintptr_t>(p) >> 6) % kShards];
  }
};

std::atomic<void (*)()> waitStartHook{nullptr};

// Bumped by every new service: a context made where a destroyed one was is not taken for it.
std::atomic<std::uint64_t> serviceEpoch{0};

class SignalService final : public asio::execution_context::service {
 public:
  using key_type = SignalService;
  static inline asio::execution_context::id id;
  explicit SignalService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set(std::make_shared<ParkedSet>()) {
    serviceEpoch.fetch_add(1);
  }
  void shutdown() override;
  const std::shared_ptr<ParkedSet> set;
};

// The parked set of the executor's context. Looking a service up takes the context's registry
// lock, once per signal made; the thread keeps the last answer instead.
std::shared_ptr<ParkedSet> parkedSetOf(const Executor& e) {
  asio::execution_context& ctx = asio::query(e, asio::execution::context);
  thread_local asio::execution_context* lastCtx = nullptr;
  thread_local std::uint64_t lastEpoch = 0;
  thread_local std::shared_ptr<ParkedSet> lastSet;
  const std::uint64_t epoch = serviceEpoch.load();
  if (lastCtx != &ctx || lastEpoch != epoch || !lastSet) {
    lastSet = asio::use_service<SignalService>(ctx).set;
    lastCtx = &ctx;
    // A service made by this lookup moved the epoch: read it after.
    lastEpoch = serviceEpoch.load();
  }
  return lastSet;
}

}  // namespace

struct Signal::Impl {
  // The parked completion handler, type-erased.
  struct ParkedBase {
    virtual ~ParkedBase() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  template <typename H>
  struct Parked final : ParkedBase {
    explicit Parked(H&& handler) : h(std::move(handler)) {}
    void resume(boost::system::error_code ec) override { std::move(h)(ec); }
    H h;
  };
  using Handler = std::unique_ptr<ParkedBase>;
  explicit Impl(const Executor& e) : ex(e), parkedSet(parkedSetOf(e)) {}
  ~Impl() { unpark(); }

  Executor ex;
  std::shared_ptr<ParkedSet> parkedSet;
  mutable std::mutex mu;
  bool fired = false;
  std::optional<Error> result;
  Handler waiter;
  Executor waiterEx;         // where the parked waiter resumes
  std::uint64_t waitId = 0;  // tells a stale cancellation from one for the parked waiter

  // In the parked set's list of this signal's shard; under that shard's mutex.
  Impl* prevParked = nullptr;
  Impl* nextParked = nullptr;
  bool linked = false;
  // Set once the signal has parked: one that never waited unparks without a lock.
  std::atomic<bool> everParked{false};

  void park() {
    everParked.store(true);
    auto& shard = parkedSet->shardOf(this);
    std::lock_guard lock(shard.mu);
    if (parkedSet->down.load() || linked) return;
    nextParked = shard.head;
    if (shard.head) shard.head->prevParked = this;
    shard.head = this;
    prevParked = nullptr;
    linked = true;
  }
  void unpark() {
    if (!everParked.load()) return;
    auto& shard = parkedSet->shardOf(this);
    std::lock_guard lock(shard.mu);
    unlinkLocked(shard);
  }
  void unlinkLocked(ParkedSet::Shard& shard) {
    if (!linked) return;
    if (prevParked)
      prevParked->nextParked = nextParked;
    else
      shard.head = nextParked;
    if (nextParked) nextParked->prevParked = prevParked;
    prevParked = nextParked = nullptr;
    linked = false;
  }
  // Under mu: the parked waiter, taken out.
  Handler takeLocked() {
    Handler h = std::move(waiter);
    waiter = nullptr;
    return h;
  }
  // Completes a handler taken out of the slot, never inline. Deferred: fired on a pool thread
  // (a packet read from the TUN, a datagram from the server), the waiter resumes on that thread
  // once the current handler returns, instead of another thread being woken for it.
  static void complete(Handler h, const Executor& hex, boost::system::error_code ec) {
    asio::defer(hex, [h = std::move(h), ec]() mutable { h->resume(ec); });
  }
};

void SignalService::shutdown() {
  std::vector<Signal::Impl::Handler> dropped;
  // No signal parks from here on; those parked already are taken shard by shard.
  set->down.store(true);
  for (auto& shard : set->shards) {
    std::lock_guard lock(shard.mu);
    while (Signal::Impl* im = shard.head) {
      {
        std::lock_guard lk(im->mu);
        if (im->waiter) dropped.push_back(im->takeLocked());
      }
      im->unlinkLocked(shard);
    }
  }
  // Destroying them may destroy signals, which take the set's mutex: outside it.
  dropped.clear();
}

Signal::Signal(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Signal::~Signal() = default;

std::shared_ptr<Signal> Signal::make(const Executor& ex) {
  return std::shared_ptr<Signal>(new Signal(ex));
}

bool Signal::fired() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fired;
}

void Signal::fire(std::optional<Error> err) {
  Impl::Handler h;
  Executor hex;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->fired) return;
    impl_->fired = true;
    impl_->result = std::move(err);
    h = impl_->takeLocked();
    hex = impl_->waiterEx;
  }
  if (h) {
    impl_->unpark();
    impl_->complete(std::move(h), hex, {});
  }
}

Task<std::optional<Error>> Signal::wait() {
  // `self` keeps the signal alive across the wait. The initiation captures only `this`: g++ 12
  // destroys some argument temporaries of a co_await expression twice, so nothing that owns
  // anything may be one.
  auto self = shared_from_this();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) {
        Impl& im = *impl_;
        // Parked before the waiter is published: from the moment the lock below is released with
        // the waiter in the slot, a fire() on another thread may resume the waiter there, and its
        // frame may drop the last reference to the signal, so nothing here touches the signal
        // after that release.
        im.park();
        std::unique_lock lock(im.mu);
        Executor hex = asio::get_associated_executor(handler, im.ex);
        if (im.fired) {
          lock.unlock();
          Impl::complete(std::make_unique<Impl::Parked<decltype(handler)>>(std::move(handler)), hex,
                         {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = ++im.waitId;
        if (slot.is_connected()) {
          std::weak_ptr<Signal> weak = shared_from_this();
          slot.assign([weak, id](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            Impl::Handler h;
            Executor resumeEx;
            {
              std::lock_guard lk(s->impl_->mu);
              if (s->impl_->waitId != id || !s->impl_->waiter) return;
              h = s->impl_->takeLocked();
              resumeEx = s->impl_->waiterEx;
            }
            s->impl_->unpark();
            s->impl_->complete(std::move(h), resumeEx, asio::error::operation_aborted);
          });
        }
        im.waiter = std::make_unique<Impl::Parked<decltype(handler)>>(std::move(handler));
        im.waiterEx = std::move(hex);
        lock.unlock();
        if (auto hook = waitStartHook.load(std::memory_order_relaxed)) hook();
      },
      token);
  (void)ec;
  std::lock_guard lock(impl_->mu);
  if (!impl_->fired) co_return errCanceled();  // the wait itself was cancelled
  co_return impl_->result;
}

void setSignalWaitStartHookForTest(void (*hook)()) {
  waitStartHook.store(hook);
}

namespace {

Task<void> endOnItsThread(Task<void> task) {
  co_await std::move(task);
  // A coroutine that never suspended would end in co_spawn with a post, which wakes another pool
  // thread (or the reactor) for nothing; resumed once through this thread's own queue, it ends
  // where it ran.
  auto resumed = asio::defer(asio::use_awaitable);
  co_await std::move(resumed);
}

}  // namespace

void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, endOnItsThread(std::move(task)), asio::detached);
}

}  // namespace util
