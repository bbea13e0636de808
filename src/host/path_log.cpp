#include "host/path_log.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "host/host_log.h"
#include "platform/dispatch_queue.h"
#include "util/runtime.h"

namespace host {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kWindow = 60 * kSecond;
constexpr int kPassedPerWindow = 2;
constexpr std::size_t kMaxKeys = 32;
constexpr int kMonitorQuietSeconds = 5;

std::mutex ownTunnelMu;
std::string ownTunnel;  // guarded by ownTunnelMu

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool shownName(const std::string& n) {
  if (n.empty() || n.size() > 16 || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

QuillNePathLog::QuillNePathLog(std::shared_ptr<util::Clock> clock, Sink sink,
                               PathMonitorFactory monitors, Queue queue)
    : clock_(std::move(clock)),
      sink_(std::move(sink)),
      monitors_(std::move(monitors)),
      queue_(std::move(queue)) {}

void QuillNePathLog::setOwnTunnelName(std::string ifname) {
  std::lock_guard lock(ownTunnelMu);
  ownTunnel = std::move(ifname);
}

std::shared_ptr<QuillNePathLog> QuillNePathLog::shared() {
  static const std::shared_ptr<QuillNePathLog> log = [] {
    auto queue = std::make_shared<platform::DispatchQueue>("quill.ne.pathlog");
    auto clock = std::make_shared<util::RealClock>(util::Runtime::global().executor());
    auto sink = [](const std::vector<std::string>& lines) {
      for (const auto& l : lines) logInfo(l);
    };
    auto monitors = [](std::function<void(const MonitorPath&)> onUpdate) {
      std::string tunnel;
      {
        std::lock_guard lock(ownTunnelMu);
        tunnel = ownTunnel;
      }
      return platform::startInterfaceWatch(tunnel, std::move(onUpdate));
    };
    return std::make_shared<QuillNePathLog>(
        clock, sink, monitors, [queue](std::function<void()> fn) { queue->async(std::move(fn)); });
  }();
  return log;
}

std::string QuillNePathLog::statusName(int status) {
  switch (status) {
    case 0:
      return "invalid";
    case 1:
      return "satisfied";
    case 2:
      return "unsatisfied";
    case 3:
      return "requiresConnection";
    default:
      return "status " + std::to_string(status);
  }
}

std::optional<std::string> QuillNePathLog::reasonFromDescription(const std::string& desc) {
  std::optional<std::string> reason;
  std::size_t start = 0;
  while (start <= desc.size()) {
    auto nl = desc.find('\n', start);
    const auto line = trim(desc.substr(start, nl == std::string::npos ? nl : nl - start));
    if (line.rfind("reason = ", 0) == 0) {
      reason = line.substr(9);
      break;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!reason) {
    const auto open = desc.find('(');
    if (open == std::string::npos) return std::nullopt;
    const auto close = desc.find(')', open + 1);
    if (close == std::string::npos) return std::nullopt;
    reason = desc.substr(open + 1, close - open - 1);
  }
  auto r = trim(*reason);
  if (r.empty() || r.size() > 48) return std::nullopt;
  for (char c : r) {
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != ' ' && c != '\t') return std::nullopt;
  }
  return r;
}

std::string QuillNePathLog::interfaceText(const std::vector<MonitorPath::Interface>& interfaces,
                                          const std::string& tunnel) {
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (const auto& i : interfaces) {
    if (i.name.rfind("utun", 0) == 0 || i.name.rfind("ipsec", 0) == 0) continue;
    if (!tunnel.empty() && i.name == tunnel) continue;
    auto e = (shownName(i.name) ? i.name : std::string("?")) + " " + i.kind;
    if (seen.insert(e).second) entries.push_back(std::move(e));
  }
  if (entries.empty()) return "no interfaces";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(entries.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += " + ";
    out += entries[i];
  }
  if (entries.size() > 4) out += " + " + std::to_string(entries.size() - 4) + " more";
  return out;
}

std::string QuillNePathLog::stamp(std::int64_t wallNs) const {
  const time_t secs = static_cast<time_t>(wallNs / kSecond);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string QuillNePathLog::summaryLocked(int status, bool expensive, bool constrained,
                                          const std::optional<std::string>& desc) const {
  const std::string interfaces = monText_ ? *monText_ : "interfaces unknown";
  if (!desc) return "no path, " + interfaces;
  std::string s = statusName(status);
  if (status != 1) {
    if (auto r = reasonFromDescription(*desc)) s += " (" + *r + ")";
  }
  s += ", " + interfaces;
  if (expensive) s += ", expensive";
  if (constrained) s += ", constrained";
  return s;
}

std::vector<std::string> QuillNePathLog::flushLocked(bool onlyIgnored) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (auto& [key, h] : gate_) {
    if (onlyIgnored && key.rfind("i", 0) != 0) continue;
    if (h.held < 1) continue;
    if (h.held == 1) {
      out.emplace_back(h.lastAt, h.last + " (held at " + stamp(h.lastAt) + ", not said until now)");
    } else {
      out.emplace_back(h.lastAt, h.last + " (x" + std::to_string(h.held) + " held from " +
                                     stamp(h.since) + " to " + stamp(h.lastAt) +
                                     ", not said until now)");
    }
    h.held = 0;
    h.last.clear();
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (auto& [at, line] : out) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> QuillNePathLog::gateLocked(const std::string& key, std::string line,
                                                    bool flushFirst) {
  const auto t = now();
  auto it = gate_.find(key);
  if (it == gate_.end()) {
    if (gate_.size() >= kMaxKeys) {
      auto oldest = std::min_element(gate_.begin(), gate_.end(), [](const auto& a, const auto& b) {
        return a.second.seen < b.second.seen;
      });
      gate_.erase(oldest);
    }
    Held fresh;
    fresh.window = fresh.since = fresh.lastAt = fresh.seen = t;
    it = gate_.emplace(key, fresh).first;
  }
  Held& h = it->second;
  h.seen = t;
  if (t - h.window >= kWindow) {
    h.window = t;
    h.passed = 0;
  } else if (h.passed >= kPassedPerWindow) {
    if (h.held == 0) h.since = t;
    ++h.held;
    h.last = std::move(line);
    h.lastAt = t;
    return {};
  }
  ++h.passed;
  if (h.held >= 1) {
    line += " (+" + std::to_string(h.held) + " like it since " + stamp(h.since) + ")";
    h.held = 0;
    h.last.clear();
  }
  std::vector<std::string> out;
  if (flushFirst) out = flushLocked(true);
  out.push_back(std::move(line));
  return out;
}

void QuillNePathLog::ignored(int reasonKind, int status, bool expensive, bool constrained,
                             const std::optional<std::string>& desc) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    lastReport_ = now();
    const auto s = summaryLocked(status, expensive, constrained, desc);
    const std::string was =
        lastSummary_ && *lastSummary_ != s ? " (was: " + *lastSummary_ + ")" : "";
    lastSummary_ = s;
    const char* reason = reasonKind == 0   ? "no previous path"
                         : reasonKind == 1 ? "the same path"
                                           : "its description is unchanged";
    lines = gateLocked(
        "i" + std::to_string(reasonKind) + "|" + s,
        "[net] path update: " + s + " - ignored (" + reason + ")" + was + ", no re-dial", false);
  }
  if (!lines.empty()) sink_(lines);
}

void QuillNePathLog::acted(int actionKind, double sinceApply, int status, bool expensive,
                           bool constrained, const std::optional<std::string>& desc) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    lastReport_ = now();
    const auto s = summaryLocked(status, expensive, constrained, desc);
    const std::string previous = !lastSummary_        ? "unknown"
                                 : *lastSummary_ == s ? "the same in what this line shows"
                                                      : *lastSummary_;
    lastSummary_ = s;
    std::string action;
    if (actionKind == 1) {
      char buf[96];
      std::snprintf(buf, sizeof buf,
                    "%.1f s after our own settings apply: routes re-applied, no re-dial",
                    sinceApply);
      action = buf;
    } else if (actionKind == 0) {
      action = "routes re-applied, re-dial scheduled";
    } else {
      action = "not satisfied: the tunnel settings cleared, no re-dial";
    }
    lines = gateLocked("a" + std::to_string(actionKind) + "|" + s,
                       "[net] path update: " + s + " - a change (was: " + previous + "), " + action,
                       true);
  }
  if (!lines.empty()) sink_(lines);
}

void QuillNePathLog::begin() {
  std::unique_ptr<PathMonitor> old;
  {
    std::lock_guard lock(mu_);
    gate_.clear();
    lastSummary_.reset();
    lastReport_.reset();
    monText_.reset();
    monSummary_.reset();
    monPrev_.reset();
    monAt_.reset();
    ++monGen_;
    old = std::move(monitor_);
  }
  if (old) old->cancel();
  if (!monitors_) return;
  std::weak_ptr<QuillNePathLog> weak = weak_from_this();
  auto queue = queue_;
  auto monitor = monitors_([weak, queue](const MonitorPath& path) {
    queue([weak, path] {
      if (auto self = weak.lock()) self->onMonitorUpdate(path);
    });
  });
  std::lock_guard lock(mu_);
  monitor_ = std::move(monitor);
}

void QuillNePathLog::onMonitorUpdate(const MonitorPath& path) {
  std::string tunnel;
  {
    std::lock_guard lock(ownTunnelMu);
    tunnel = ownTunnel;
  }
  std::lock_guard lock(mu_);
  const int status = path.status >= 1 && path.status <= 3 ? path.status : 0;
  monText_ = interfaceText(path.interfaces, tunnel);
  std::string summary = statusName(status) + ", " + *monText_;
  if (path.expensive) summary += ", expensive";
  if (path.constrained) summary += ", constrained";
  if (!monSummary_) {
    monSummary_ = summary;
    return;
  }
  if (*monSummary_ == summary) return;
  monPrev_ = monSummary_;
  monSummary_ = summary;
  monAt_ = now();
  const auto gen = ++monGen_;
  std::weak_ptr<QuillNePathLog> weak = weak_from_this();
  auto queue = queue_;
  clock_->schedule(std::chrono::seconds(kMonitorQuietSeconds), [weak, queue, gen] {
    queue([weak, gen] {
      if (auto self = weak.lock()) self->delayedCheck(gen);
    });
  });
}

void QuillNePathLog::delayedCheck(std::uint64_t gen) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    if (gen != monGen_ || !monAt_ || !monSummary_) return;
    if (lastReport_ && std::llabs(*lastReport_ - *monAt_) <= kMonitorQuietSeconds * kSecond) return;
    lines = gateLocked(
        "m|" + *monSummary_,
        "[net] path update seen only by the NE's own monitor (no defaultPath update for the tunnel "
        "within " +
            std::to_string(kMonitorQuietSeconds) + " s): " + *monSummary_ + " (was: " +
            (monPrev_ ? *monPrev_ : std::string("unknown")) + ") - nothing done, no re-dial",
        true);
  }
  if (!lines.empty()) sink_(lines);
}

void QuillNePathLog::end() {
  std::vector<std::string> lines;
  std::unique_ptr<PathMonitor> monitor;
  {
    std::lock_guard lock(mu_);
    lines = flushLocked(false);
    monitor = std::move(monitor_);
    ++monGen_;
  }
  if (monitor) monitor->cancel();
  if (!lines.empty()) sink_(lines);
}

}  // namespace host
