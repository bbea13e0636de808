#include "core/config/xray/err_tracker.h"

#include "util/duration_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engines/xray/errors.h"
#include "proto/server_address.h"

namespace config::xray {

namespace {

using engines::xray::ErrorKind;

std::int64_t ticks(util::TimePoint t) {
  return t.time_since_epoch().count();
}
util::TimePoint fromTicks(std::int64_t n) {
  return util::TimePoint(util::TimePoint::duration(n));
}

}  // namespace

std::string xrayShownError(const util::Error& e) {
  // wrapAtServer hides the attached server's address inside the text.
  auto shown = proto::wrapAtServer("x", e, proto::serverOf(e)).message();
  return shown.substr(3);
}

bool xrayIsTimeout(const util::Error& e) {
  if (e.hasFlag(util::ErrorFlag::kTimeout) || e.is(util::errDeadlineExceeded())) return true;
  if (engines::xray::kindOf(e) == ErrorKind::kTimeout) return true;
  if (e.code() == std::errc::timed_out) return true;
  std::string text = e.text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* w : {"timeout", "timed out", "deadline exceeded"})
    if (text.find(w) != std::string::npos) return true;
  return false;
}

util::Error xrayFlowBroken(const util::Error& trackerErr, const util::Error& pipeErr) {
  auto e = util::Error::withCause(
      "xray outbound: " + xrayShownError(trackerErr) + ": " + xrayShownError(pipeErr), pipeErr);
  return e.withFlags(util::ErrorFlag::kResetsFlow).attach(xrayFlowBrokenMark{trackerErr});
}

// --- Tracker -------------------------------------------------------------------------------------

xrayErrTracker::xrayErrTracker(std::shared_ptr<xrayConnHost> host,
                               std::shared_ptr<engines::xray::Instance> inst, std::string leg,
                               std::string dest, bool bg, util::TimePoint dialAt)
    : host_(std::move(host)),
      inst_(std::move(inst)),
      leg_(std::move(leg)),
      dest_(std::move(dest)),
      bg_(bg),
      dialAt_(dialAt) {}

void xrayErrTracker::attach(std::shared_ptr<xrayFlow> flow, std::shared_ptr<legSelector> sel) {
  std::lock_guard lock(mu_);
  flow_ = flow;
  sel_ = std::move(sel);
}

void xrayErrTracker::setOnErr(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (errDone_.load()) {
      now = true;
    } else {
      onErr_ = fn;
    }
  }
  if (now && fn) fn();
}

std::optional<util::Error> xrayErrTracker::error() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool xrayErrTracker::flowKilled() const {
  std::lock_guard lock(mu_);
  auto f = flow_.lock();
  return f && f->kill.load() != kFlowOpen;
}

void xrayErrTracker::markWrote(util::TimePoint at) {
  std::int64_t expect = 0;
  wroteAt_.compare_exchange_strong(expect, ticks(at));
}

util::TimePoint xrayErrTracker::wroteAt() const {
  auto n = wroteAt_.load();
  return n == 0 ? util::TimePoint{} : fromTicks(n);
}

bool xrayErrTracker::markData() {
  if (gotData_.exchange(true)) return false;
  if (!leg_.empty()) host_->noteLegSuccess(inst_, leg_);
  return true;
}

bool xrayErrTracker::judge(const std::string& why, std::string_view cause) {
  if (leg_.empty()) return false;
  bool expect = false;
  if (!judged_.compare_exchange_strong(expect, true)) return false;
  host_->noteLegFailure(inst_, leg_, why, cause);
  return true;
}

void xrayErrTracker::SubmitError(const util::Error& e) {
  std::shared_ptr<legSelector> sel;
  {
    std::lock_guard lock(mu_);
    if (err_) return;  // only the first error counts
    err_ = e;
    sel = sel_;
  }
  const std::string shown = xrayShownError(e);
  host_->logOutboundError(shown);
  const std::string why = "outbound error: " + shown;
  const auto* cls = e.as<xrayLegErrorClass>();
  const bool notPath = cls && (cls->kind == xrayLegErrorClass::kNotPath ||
                               cls->kind == xrayLegErrorClass::kAWGAbort ||
                               cls->kind == xrayLegErrorClass::kAWGResolve);
  if (!bg_ && !notPath && !flowKilled() && !leg_.empty()) {
    auto at = wroteAt();
    if (at == util::TimePoint{}) at = dialAt_;
    if (e.hasFlag(util::ErrorFlag::kLocalNetwork) ||
        engines::xray::kindOf(e) == ErrorKind::kLocalNetwork) {
      if (sel && !localSaid_.exchange(true)) sel->onSuspect(leg_, "local", why, at);
    } else if (cls && cls->kind == xrayLegErrorClass::kAWGDown) {
      bool expect = false;
      if (sel && !gotData_.load() && judged_.compare_exchange_strong(expect, true))
        sel->onSuspect(leg_, "probe", why, at);
    } else if (!gotData_.load()) {
      judge(why, xrayIsTimeout(e) ? "hello" : "rst");
    }
  }
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    errDone_.store(true);
    fn = std::move(onErr_);
  }
  if (fn) fn();
}

}  // namespace config::xray
