/*
 * Holds the process-wide hooks and flags that the connectivity checks consult. The callbacks sit
 * in one registry behind a mutex, where a setter replaces the previous value and a getter returns
 * a copy, so callers run the callback without holding the lock. The denial time and the
 * single-route flag are separate atomics.
 */
#include "core/connectivity/sources.h"

#include <atomic>
#include <mutex>

#include "util/runtime.h"

namespace connectivity {

namespace {
struct Registry {
  std::mutex mu;
  TCPVerdictSource tcp;
  UDPVerdictSource udp;
  UDPPathIdentity identity;
  LocalNetRetryNote note;
};
// Built on first use, which C++ makes thread-safe, so registration also works during static
// initialization.
Registry& reg() {
  static Registry r;
  return r;
}
std::atomic<std::int64_t> deniedSince{0};
std::atomic<bool> single{false};

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

void SetTCPVerdictSource(TCPVerdictSource source) {
  std::lock_guard lock(reg().mu);
  reg().tcp = std::move(source);
}
void SetUDPVerdictSource(UDPVerdictSource source) {
  std::lock_guard lock(reg().mu);
  reg().udp = std::move(source);
}
void SetUDPPathIdentity(UDPPathIdentity identity) {
  std::lock_guard lock(reg().mu);
  reg().identity = std::move(identity);
}
void SetLocalNetRetryNote(LocalNetRetryNote note) {
  std::lock_guard lock(reg().mu);
  reg().note = std::move(note);
}
TCPVerdictSource tcpVerdictSource() {
  // The copy is empty when nothing was registered, so test it before calling.
  std::lock_guard lock(reg().mu);
  return reg().tcp;
}
UDPVerdictSource udpVerdictSource() {
  std::lock_guard lock(reg().mu);
  return reg().udp;
}
UDPPathIdentity udpPathIdentity() {
  std::lock_guard lock(reg().mu);
  return reg().identity;
}
LocalNetRetryNote localNetRetryNote() {
  std::lock_guard lock(reg().mu);
  return reg().note;
}

void setDevicePathDeniedAt(std::string_view text, std::int64_t wallNowNs) {
  if (trimSpaces(text) == "1") {
    std::int64_t none = 0;
    // Only a stored 0 is replaced: reports of "1" at 500 and then 700 keep 500. A clock reading of
    // 0 is stored as 1, because 0 means not denied.
    deniedSince.compare_exchange_strong(none, wallNowNs == 0 ? 1 : wallNowNs);
  } else {
    deniedSince.store(0);
  }
}
void SetDevicePathDenied(std::string_view text) {
  setDevicePathDeniedAt(text, util::Runtime::global().clock().wallNowNs());
}
std::int64_t devicePathDeniedSinceNs() {
  return deniedSince.load();
}

void setSingleRoute(bool s) {
  single.store(s);
}
bool singleRoute() {
  return single.load();
}

}  // namespace connectivity
