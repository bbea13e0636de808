// Error values: what every expected failure of the core is. An Error is immutable and cheap to
// copy (one shared pointer); a chain of causes is walked by is(), as<>() and hasFlag(), the way
// wrapped errors are inspected elsewhere in the system.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

enum class ErrorFlag : std::uint32_t {
  kNone = 0,
  // The failure means the remote flow is gone: the relay resets the application's connection.
  kResetsFlow = 1u << 0,
  // The form or operation is not supported here; parsers fall through to the next alternative.
  kUnsupported = 1u << 1,
  kTimeout = 1u << 2,
  // The failure came from the local network (no route, device path denied), not the server.
  kLocalNetwork = 1u << 3,
  kCanceled = 1u << 4,
};
constexpr ErrorFlag operator|(ErrorFlag a, ErrorFlag b) {
  return static_cast<ErrorFlag>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool any(ErrorFlag f) {
  return f != ErrorFlag::kNone;
}
constexpr ErrorFlag operator&(ErrorFlag a, ErrorFlag b) {
  return static_cast<ErrorFlag>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string message);
  Error(std::string message, ErrorFlag flags);
  // An error that carries a typed payload, found again with as<T>().
  template <typename T>
  static Error withPayload(std::string message, T payload, ErrorFlag flags = ErrorFlag::kNone) {
    Error e(std::move(message), flags);
    e.mutableRep().payload = std::move(payload);
    return e;
  }
  static Error fromCode(std::error_code code, std::string_view context = {});

  // "prefix: cause text", with the cause kept for is()/as<>().
  static Error wrap(std::string_view prefix, const Error& cause);
  // A full text of its own that still unwraps to the cause (a "%w" in the middle of a message).
  static Error withCause(std::string message, const Error& cause);

  // The full text, causes included.
  std::string text() const;
  // This error's own message, without its causes.
  const std::string& message() const;
  std::optional<Error> cause() const;
  ErrorFlag ownFlags() const;
  std::optional<int> platformCode() const;
  std::error_code code() const;  // the first system error code found along the chain

  // True if this error or any cause is `target` (identity: the same created error value).
  bool is(const Error& target) const;
  bool hasFlag(ErrorFlag flag) const;
  template <typename T>
  const T* as() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (const T* p = std::any_cast<T>(&r->payload)) return p;
    }
    return nullptr;
  }

  // A copy of this error with extra flags or a platform code.
  Error withFlags(ErrorFlag flags) const;
  Error withPlatformCode(int code) const;
  // A copy of this error that also carries `payload`, found again with as<T>(); the causes keep
  // their own.
  template <typename T>
  Error attach(T payload) const {
    Error e(std::make_shared<Rep>(*rep_));
    e.mutableRep().payload = std::move(payload);
    return e;
  }

 private:
  struct Rep {
    std::string message;
    bool messageIncludesCause = false;
    std::shared_ptr<const Rep> cause;
    ErrorFlag flags = ErrorFlag::kNone;
    std::optional<int> platformCode;
    std::error_code code;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  Rep& mutableRep();  // only while constructing (the rep is not yet shared)
  std::shared_ptr<const Rep> rep_;
};

// The sentinel for an unsupported form or operation; wrap it to add context.
const Error& errUnsupported();
// The sentinels of context ends.
const Error& errCanceled();
const Error& errDeadlineExceeded();

}  // namespace util
