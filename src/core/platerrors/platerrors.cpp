/*
 * Builds platform errors, converts general errors into them and back, and renders them as text or
 * JSON. asError attaches a platform error as a payload, and ToPlatformError recovers it when it
 * sits at the top. Errors are shared as const, so correcting a code works on a copy.
 */
#include "core/platerrors/platerrors.h"

namespace platerrors {

namespace {
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

nlohmann::ordered_json toJson(const PlatformError& e, bool fixCode) {
  nlohmann::ordered_json j;
  // Only the outermost error has a blank code replaced; the recursion passes false, so a blank
  // code in a cause is written unchanged.
  j["code"] = fixCode && blank(e.Code) ? std::string(InternalError) : e.Code;
  j["message"] = e.Message;
  if (!e.Details.empty()) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (const auto& [k, v] : e.Details) d[k] = v;
    j["details"] = std::move(d);
  }
  if (e.Cause) j["cause"] = toJson(*e.Cause, false);
  return j;
}
}  // namespace

std::string PlatformError::Error() const {
  std::string out = "(" + (blank(Code) ? std::string(InternalError) : Code) + ") " + Message;
  // Recursion joins the chain, for example "(A) x: (B) y" for an error with one cause.
  if (Cause) out += ": " + Cause->Error();
  return out;
}

PlatformErrorRef NewPlatformError(ErrorCode code, std::string message) {
  auto e = std::make_shared<PlatformError>();
  e->Code = std::string(code);
  e->Message = std::move(message);
  return e;
}

PlatformErrorRef MakePlatformError(ErrorCode code, std::string message,
                                   std::map<std::string, nlohmann::json> details,
                                   PlatformErrorRef cause) {
  auto e = std::make_shared<PlatformError>();
  e->Code = std::string(code);
  e->Message = std::move(message);
  e->Details = std::move(details);
  e->Cause = std::move(cause);
  return e;
}

PlatformErrorRef ToPlatformError(const PlatformErrorRef& err) {
  if (!err) return nullptr;
  if (!blank(err->Code)) return err;
  auto copy = std::make_shared<PlatformError>(*err);
  copy->Code = std::string(InternalError);
  return copy;
}

PlatformErrorRef ToPlatformError(const util::Error& err) {
  // Only the outermost error counts: a platform error wrapped inside another error is not
  // searched for, so the wrapper's text is what the host sees.
  if (err.cause() == std::nullopt) {
    // The payload must be stored as exactly PlatformErrorRef, which is what asError does.
    if (const auto* p = err.as<PlatformErrorRef>()) return ToPlatformError(*p);
  }
  return NewPlatformError(InternalError, err.text());
}

PlatformErrorRef ToPlatformError(const std::optional<util::Error>& err) {
  return err ? ToPlatformError(*err) : nullptr;
}

util::Result<std::string> MarshalJSONString(const PlatformErrorRef& err) {
  if (!err) return util::fail("a non-nil PlatformError is required");
  // With the replace handler, invalid UTF-8 is substituted; the default handler would throw.
  return toJson(*err, true).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Error asError(const PlatformErrorRef& err) {
  // Null still yields an error value, so callers for whom null means success must test it first.
  return util::Error::withPayload(err ? err->Error() : std::string("(ERR_INTERNAL_ERROR) "), err);
}

}  // namespace platerrors
