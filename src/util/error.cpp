#include "util/error.h"

namespace util {

Error::Error(std::string message) : Error(std::move(message), ErrorFlag::kNone) {}

Error::Error(std::string message, ErrorFlag flags) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->flags = flags;
  rep_ = std::move(rep);
}

Error::Rep& Error::mutableRep() {
  return const_cast<Rep&>(*rep_);
}

Error Error::fromCode(std::error_code code, std::string_view context) {
  std::string msg = context.empty() ? code.message() : std::string(context) + ": " + code.message();
  ErrorFlag flags = ErrorFlag::kNone;
  if (code == std::errc::timed_out) flags = ErrorFlag::kTimeout;
  if (code == std::errc::operation_canceled) flags = ErrorFlag::kCanceled;
  Error e(std::move(msg), flags);
  e.mutableRep().code = code;
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(prefix);
  rep->messageIncludesCause = false;
  rep->cause = cause.rep_;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::withCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->messageIncludesCause = true;
  rep->cause = cause.rep_;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

std::string Error::text() const {
  std::string out;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (!out.empty()) out += ": ";
    out += r->message;
    if (r->messageIncludesCause) break;
  }
  return out;
}

const std::string& Error::message() const {
  return rep_->message;
}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

ErrorFlag Error::ownFlags() const {
  return rep_->flags;
}
std::optional<int> Error::platformCode() const {
  return rep_->platformCode;
}

std::error_code Error::code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code) return r->code;
  }
  return {};
}

bool Error::is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

bool Error::hasFlag(ErrorFlag flag) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (any(r->flags & flag)) return true;
  }
  return false;
}

Error Error::withFlags(ErrorFlag flags) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->flags = rep->flags | flags;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::withPlatformCode(int code) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->platformCode = code;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const Error& errUnsupported() {
  static const Error e("unsupported operation", ErrorFlag::kUnsupported);
  return e;
}
const Error& errCanceled() {
  static const Error e("context canceled", ErrorFlag::kCanceled);
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorFlag::kTimeout);
  return e;
}

}  // namespace util
