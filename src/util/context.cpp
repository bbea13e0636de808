#include "util/context.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <vector>

namespace util {
namespace detail {

struct ContextState {
  std::mutex mu;
  bool cancellable = true;
  std::optional<Error> err;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
  std::shared_ptr<ContextState> parent;  // values and deadlines are inherited
  std::optional<TimePoint> deadline;
  std::string key;
  std::any value;
  bool hasValue = false;
  CancelRegistration parentReg;
  std::shared_ptr<Timer> deadlineTimer;

  ~ContextState() {
    if (deadlineTimer) deadlineTimer->cancel();
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  reset();
}

void CancelRegistration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

namespace {
std::shared_ptr<ContextState> child(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent;
  {
    std::lock_guard lock(parent->mu);
    s->deadline = parent->deadline;
  }
  return s;
}

void cancelState(const std::shared_ptr<ContextState>& s, const Error& reason) {
  std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(s->mu);
    if (!s->cancellable || s->err) return;
    s->err = reason;
    callbacks.swap(s->callbacks);
    timer = std::move(s->deadlineTimer);
  }
  if (timer) timer->cancel();
  for (auto& [id, fn] : callbacks) fn(reason);
}

// Ties `s` to its parent's end.
void link(const std::shared_ptr<ContextState>& s) {
  std::weak_ptr<ContextState> weak = s;
  auto reg = [&]() -> CancelRegistration {
    auto& p = s->parent;
    std::unique_lock lock(p->mu);
    if (!p->cancellable) return {};
    if (p->err) {
      Error e = *p->err;
      lock.unlock();
      cancelState(s, e);
      return {};
    }
    auto id = p->nextId++;
    p->callbacks.emplace(id, [weak](const Error& e) {
      if (auto c = weak.lock()) cancelState(c, e);
    });
    return CancelRegistration(p, id);
  }();
  s->parentReg = std::move(reg);
}
}  // namespace

Context Context::withCancel(const Context& parent) {
  auto s = child(parent.s_);
  link(s);
  return Context(s);
}

Context Context::withDeadline(const Context& parent, Clock& clock, TimePoint when) {
  auto s = child(parent.s_);
  if (!s->deadline || when < *s->deadline) s->deadline = when;
  link(s);
  if (!s->err) {
    std::weak_ptr<ContextState> weak = s;
    auto d = when - clock.now();
    auto timer = clock.schedule(d < Duration::zero() ? Duration::zero() : Duration(d), [weak] {
      if (auto c = weak.lock()) cancelState(c, errDeadlineExceeded());
    });
    std::lock_guard lock(s->mu);
    if (s->err) {
      timer->cancel();
    } else {
      s->deadlineTimer = std::move(timer);
    }
  }
  return Context(s);
}

Context Context::withTimeout(const Context& parent, Clock& clock, Duration d) {
  return withDeadline(parent, clock, clock.now() + d);
}

Context Context::withValue(const Context& parent, std::string key, std::any value) {
  auto s = child(parent.s_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->hasValue = true;
  link(s);
  return Context(s);
}

void Context::cancel(const Error& reason) const {
  cancelState(s_, reason);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

const std::any* Context::value(std::string_view key) const {
  // Keys and values are fixed at creation, so the walk needs no lock.
  for (const ContextState* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->hasValue && s->key == key) return &s->value;
  }
  return nullptr;
}

CancelRegistration Context::onCancel(std::function<void(const Error&)> fn) const {
  std::unique_lock lock(s_->mu);
  if (!s_->cancellable) return {};
  if (s_->err) {
    Error e = *s_->err;
    lock.unlock();
    fn(e);
    return {};
  }
  auto id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(s_, id);
}

Task<Error> Context::wait() const {
  auto sig = Signal::make(co_await boost::asio::this_coro::executor);
  auto reg = onCancel([sig](const Error& e) { sig->fire(e); });
  auto err = co_await sig->wait();
  co_return err ? *err : errCanceled();
}

}  // namespace util
