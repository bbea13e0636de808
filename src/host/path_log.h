// QuillNePathLog: one log line per default-path update the tunnel saw and what was done about it,
// rate-limited per kind of line (two a minute, the rest held and summed up later), and a watch of
// its own on the interfaces that reports changes the tunnel's default path never signalled. It
// only reports; it never acts on the tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/interface_watch.h"
#include "util/clock.h"

namespace host {

// What the own watch reports, and a running watch.
using MonitorPath = platform::InterfacesPath;
using PathMonitor = platform::InterfacesMonitor;
using PathMonitorFactory =
    std::function<std::unique_ptr<PathMonitor>(std::function<void(const MonitorPath&)> onUpdate)>;

class QuillNePathLog : public std::enable_shared_from_this<QuillNePathLog> {
 public:
  using Sink = std::function<void(const std::vector<std::string>& lines)>;
  using Queue = std::function<void(std::function<void()>)>;

  // `queue` runs the watch's updates and the delayed checks (serial). Stamps are the wall time
  // of `clock` in the system's time zone.
  QuillNePathLog(std::shared_ptr<util::Clock> clock, Sink sink, PathMonitorFactory monitors,
                 Queue queue);
  // The process's one path log: the real clock, the host log at info level, the rtnetlink watch.
  static std::shared_ptr<QuillNePathLog> shared();
  // Left out of the own watch's interface list besides the usual tunnel names.
  static void setOwnTunnelName(std::string ifname);

  void begin();
  void end();
  void ignored(int reasonKind, int status, bool expensive, bool constrained,
               const std::optional<std::string>& desc);
  void acted(int actionKind, double sinceApply, int status, bool expensive, bool constrained,
             const std::optional<std::string>& desc);

  // Pieces of a line, public for their tests.
  static std::string statusName(int status);
  static std::optional<std::string> reasonFromDescription(const std::string& desc);
  static std::string interfaceText(const std::vector<MonitorPath::Interface>& interfaces,
                                   const std::string& ownTunnel = {});

 private:
  struct Held {
    std::int64_t window = 0;
    int passed = 0;
    int held = 0;
    std::int64_t since = 0;
    std::string last;
    std::int64_t lastAt = 0;
    std::int64_t seen = 0;
  };
  // All under mu_.
  std::string summaryLocked(int status, bool expensive, bool constrained,
                            const std::optional<std::string>& desc) const;
  std::vector<std::string> gateLocked(const std::string& key, std::string line, bool flushFirst);
  std::vector<std::string> flushLocked(bool onlyIgnored);
  std::string stamp(std::int64_t wallNs) const;
  void onMonitorUpdate(const MonitorPath& path);
  void delayedCheck(std::uint64_t gen);
  std::int64_t now() const { return clock_->wallNowNs(); }

  const std::shared_ptr<util::Clock> clock_;
  const Sink sink_;
  const PathMonitorFactory monitors_;
  const Queue queue_;

  std::mutex mu_;
  std::map<std::string, Held> gate_;
  std::optional<std::string> lastSummary_;
  std::optional<std::int64_t> lastReport_;
  std::optional<std::string> monText_;
  std::optional<std::string> monSummary_;
  std::optional<std::string> monPrev_;
  std::optional<std::int64_t> monAt_;
  std::uint64_t monGen_ = 0;
  std::unique_ptr<PathMonitor> monitor_;
};

}  // namespace host
