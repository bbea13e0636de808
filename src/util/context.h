// Context: what a task runs under. Cancelling a context cancels every context derived from it;
// a deadline cancels it with errDeadlineExceeded(); values are looked up through the parents.
// Contexts are cheap handles to shared state and may be used from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/async.h"
#include "util/clock.h"
#include "util/error.h"

namespace util {

namespace detail {
struct ContextState;
}

// Keeps a cancel callback registered; destroying it unregisters the callback.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context background();
  static Context withCancel(const Context& parent);
  // Cancelled with errDeadlineExceeded() at `when` (by `clock`), or earlier with the parent.
  static Context withDeadline(const Context& parent, Clock& clock, TimePoint when);
  static Context withTimeout(const Context& parent, Clock& clock, Duration d);
  static Context withValue(const Context& parent, std::string key, std::any value);

  // Ends this context and its descendants with `reason`; later calls do nothing.
  void cancel(const Error& reason = errCanceled()) const;
  bool done() const;
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;
  // The value stored under `key` here or in a parent, or null.
  const std::any* value(std::string_view key) const;

  // Runs `fn(reason)` once when the context ends: at once (on this thread) if it has already
  // ended, otherwise on the thread that ends it, after its lock is released.
  [[nodiscard]] CancelRegistration onCancel(std::function<void(const Error&)> fn) const;
  // Waits until the context ends; returns its error.
  Task<Error> wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

}  // namespace util
