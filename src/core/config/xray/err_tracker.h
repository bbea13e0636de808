// The error tracker every xray stream carries: it keeps the first error the engine reported for
// the stream and turns errors, silences and early ends into leg evidence, at most once per stream,
// for the leg selector or the transport's own dead-leg handling. Also the words evidence and log
// lines use for durations and engine errors.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/xray/conn_host.h"
#include "util/clock.h"
#include "util/error.h"

namespace config::xray {

// An engine error as evidence and log lines may quote it: the server it happened at, when the
// error names one, reads "[server]".
std::string xrayShownError(const util::Error& e);
// Whether the error says something timed out (cause "hello" rather than "rst").
bool xrayIsTimeout(const util::Error& e);

// The engine broke a flow after the tracker's error: the application's connection is reset, since
// a cut reply must not look like a complete one. Text "xray outbound: %v: %v"; unwraps to the pipe
// error.
util::Error xrayFlowBroken(const util::Error& trackerErr, const util::Error& pipeErr);
struct xrayFlowBrokenMark {
  util::Error trackerErr;
};

// What an outbound that knows better says about its own error, attached as a payload
// (Error::attach): a Hysteria failure that is not a failure of the path, or the state of an
// AmneziaWG leg. Errors without it are judged by their kind and text.
struct xrayLegErrorClass {
  enum Kind {
    kNotPath,     // not evidence about the path (a Hysteria error that is no path failure)
    kAWGAbort,    // an AWG leg ended the connection itself
    kAWGResolve,  // an AWG leg could not resolve its endpoint: says nothing about the leg
    kAWGDown,     // the AWG leg is down
  };
  Kind kind = kNotPath;
};

// One per dialed stream: keeps the first error the engine reported and hands evidence about the
// stream's leg out at most once.
class xrayErrTracker {
 public:
  xrayErrTracker(std::shared_ptr<xrayConnHost> host, std::shared_ptr<engines::xray::Instance> inst,
                 std::string leg, std::string dest, bool bg, util::TimePoint dialAt);

  // The engine's error sink for the stream.
  void SubmitError(const util::Error& e);
  std::optional<util::Error> error() const;

  // The first downlink byte arrived; true only for the first call.
  bool markData();
  bool gotData() const { return gotData_.load(); }
  // Leg evidence about this stream (noteLegFailure), at most once per stream; false when some
  // evidence was delivered before or the stream has no leg.
  bool judge(const std::string& why, std::string_view cause);
  bool judged() const { return judged_.load(); }
  bool errDone() const { return errDone_.load(); }

  void markWrote(util::TimePoint at);
  util::TimePoint wroteAt() const;

  const std::string& leg() const { return leg_; }
  const std::string& dest() const { return dest_; }
  bool background() const { return bg_; }
  util::TimePoint dialAt() const { return dialAt_; }
  const std::shared_ptr<xrayConnHost>& host() const { return host_; }
  const std::shared_ptr<engines::xray::Instance>& instance() const { return inst_; }

  // Set once the stream is dialed (the flow and the selector exist only then).
  void attach(std::shared_ptr<xrayFlow> flow, std::shared_ptr<legSelector> sel);
  void setOnErr(std::function<void()> fn);
  std::atomic<bool> abandoned{false};

 private:
  bool flowKilled() const;

  const std::shared_ptr<xrayConnHost> host_;
  const std::shared_ptr<engines::xray::Instance> inst_;
  const std::string leg_;
  const std::string dest_;
  const bool bg_;
  const util::TimePoint dialAt_;

  mutable std::mutex mu_;
  std::optional<util::Error> err_;
  std::function<void()> onErr_;
  std::weak_ptr<xrayFlow> flow_;
  std::shared_ptr<legSelector> sel_;
  std::atomic<std::int64_t> wroteAt_{0};  // clock ticks; 0 = never
  std::atomic<bool> gotData_{false};
  std::atomic<bool> judged_{false};
  std::atomic<bool> localSaid_{false};
  std::atomic<bool> errDone_{false};
};

}  // namespace config::xray
