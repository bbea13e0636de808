#include "core/config/legsel/probe_classify.h"

#include <string>
#include <string_view>

#include "core/config/legsel/types.h"

namespace config::legsel {

namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool legProbeIsDeadline(const util::Error& e) {
  if (e.is(util::errDeadlineExceeded()) || e.hasFlag(util::ErrorFlag::kTimeout)) return true;
  auto code = e.code();
  if (code == std::errc::timed_out) return true;
  std::string t = e.text();
  return has(t, kProbeNoReply) || has(t, "i/o timeout") || has(t, "deadline exceeded") ||
         has(t, "timed out");
}

bool legProbeIsQUICTimeout(const util::Error& e) {
  std::string t = e.text();
  return has(t, "timeout: no recent network activity") ||
         has(t, "timeout: handshake did not complete in time");
}

bool legProbeIsTimeout(const util::Error& e) {
  return legProbeIsDeadline(e) || legProbeIsQUICTimeout(e);
}

bool legProbeIsCancellation(const util::Error& e) {
  if (e.is(util::errCanceled()) || e.hasFlag(util::ErrorFlag::kCanceled)) return true;
  auto code = e.code();
  if (code == std::errc::operation_canceled) {
    return true;
  }
  std::string t = e.text();
  return has(t, kLegSelectorClosed) || has(t, "transport closed");
}

bool legProbeContextCancelled(const util::Context& ctx) {
  auto err = ctx.err();
  return err && !err->is(util::errDeadlineExceeded());
}

}  // namespace config::legsel
