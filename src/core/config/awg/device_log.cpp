#include "core/config/awg/device_log.h"

#include <ctime>

#include "core/connectivity/connectivity.h"
#include "engines/awg/log_keys.h"

namespace config::awg {

namespace keys = engines::awg::logkeys;

namespace {
constexpr auto kGateEvery = std::chrono::seconds(10);
constexpr auto kRetryEvery = std::chrono::seconds(30);

// Lines that differ only in numbers (ports, counts) share a gate key.
std::string gateKey(std::string_view line) {
  std::string k;
  for (char c : line.substr(0, 96)) {
    if (c < '0' || c > '9') k += c;
  }
  return k;
}

bool has(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}
}  // namespace

std::string awgTimeOfDay(std::int64_t wallNs) {
  std::time_t t = static_cast<std::time_t>(wallNs / 1'000'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

bool awgRateGate::allow(const std::string& key, util::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < kGateEvery) return false;
  last_[key] = now;
  return true;
}

awgLoggerNoted::awgLoggerNoted(std::string leg, util::Clock& clock,
                               std::shared_ptr<awgUplinkNote> uplink,
                               std::function<void(std::string_view)> sink)
    : leg_(std::move(leg)), clock_(clock), uplink_(std::move(uplink)), sink_(std::move(sink)) {}

std::string awgLoggerNoted::prefix() const {
  return leg_.empty() ? "[awg] " : "[awg] leg " + leg_ + ": ";
}

void awgLoggerNoted::write(std::string_view text) {
  if (!sink_) return;
  sink_("[" + awgTimeOfDay(clock_.wallNowNs()) + "] " + prefix() + std::string(text));
}

void awgLoggerNoted::noteFailure(std::string_view line) {
  if (!uplink_ || !has(line, keys::kFailedToSend)) return;
  // The reason is the last two ": "-separated parts ("write udp ...: sendto: network is
  // unreachable" gives "sendto: network is unreachable").
  std::string_view reason = line;
  const std::size_t last = line.rfind(": ");
  if (last != std::string_view::npos) {
    const std::size_t before = last == 0 ? std::string_view::npos : line.rfind(": ", last - 1);
    reason = line.substr(before == std::string_view::npos ? 0 : before + 2);
  }
  if (connectivity::localNetMark(reason).empty()) return;
  uplink_->why.store(std::make_shared<const std::string>(reason));
  uplink_->at.store(clock_.wallNowNs());
}

void awgLoggerNoted::verbose(std::string_view line) {
  noteFailure(line);
  bool pass = false;
  for (auto k : keys::kVerbosePass) pass = pass || has(line, k);
  if (!pass) return;
  if (!leg_.empty() && (has(line, keys::kBindUpdated) || has(line, keys::kInterfaceState))) return;
  const auto now = clock_.now();
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (has(line, keys::kSendingHandshakeInitiation)) {
      if (sawInitiation_ || !leg_.empty()) return;
      sawInitiation_ = true;
      out = std::string(line);
    } else if (has(line, keys::kReceivedHandshakeResponse)) {
      if (sawResponse_ && retries_ == 0) return;
      sawResponse_ = true;
      out = retries_ == 0
                ? std::string(line) + " (handshake completed)"
                : std::string(line) + " (handshake completed after " + std::to_string(retries_) +
                      (retries_ == 1 ? " retry)" : " retries)");
      retries_ = 0;
      heldBack_ = 0;
    } else if (has(line, keys::kHandshakeNotComplete) && has(line, keys::kRetrying)) {
      ++retries_;
      if (lastRetryLine_ && now - *lastRetryLine_ < kRetryEvery) {
        ++heldBack_;
        return;
      }
      out = std::string(line);
      if (heldBack_ > 0) out += " (+" + std::to_string(heldBack_) + " retries since the last line)";
      heldBack_ = 0;
      lastRetryLine_ = now;
    } else if (has(line, keys::kHandshakeNotComplete) && has(line, keys::kGivingUp)) {
      out = std::string(line) + " (after " + std::to_string(retries_) +
            (retries_ == 1 ? " retry)" : " retries)");
      retries_ = 0;
      heldBack_ = 0;
    }
  }
  if (out.empty()) {
    if (!gate_.allow(gateKey(line), now)) return;
    out = std::string(line);
  }
  write(out);
}

void awgLoggerNoted::error(std::string_view line) {
  noteFailure(line);
  if (!gate_.allow("error:" + gateKey(line), clock_.now())) return;
  write(line);
}

engines::awg::awgLogger awgLoggerNoted::deviceLogger() {
  engines::awg::awgLogger l;
  auto self = shared_from_this();
  l.verbose = [self](std::string_view s) { self->verbose(s); };
  l.error = [self](std::string_view s) { self->error(s); };
  return l;
}

}  // namespace config::awg
