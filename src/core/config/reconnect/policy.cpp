/*
 * Decodes the app's policy document, keeps the result as the record in force and hands out copies
 * or single fields of it. Text given directly and text read from the stored path go the same way:
 * split into raw members, read the strictly typed keys, judge the loose ones, then swap the record
 * in under the write lock. A wrong type in a typed key refuses the whole document and keeps the
 * old policy, while a bad loose key costs only its own field. The record, the path and the last
 * tolerance note each have their own lock.
 */
#include "core/config/reconnect/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "core/config/reconnect/policy_json.h"
#include "core/config/reconnect/policy_rules.h"
#include "util/log.h"

namespace config::reconnect {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value given for `key`: an exact spelling wins over one that differs only in case; among
// equals the last one counts. Null when the key is absent.
const RawMember* findMember(const std::vector<RawMember>& members, std::string_view key) {
  const RawMember* exact = nullptr;
  const RawMember* folded = nullptr;
  std::string lowKey = lower(key);
  for (const auto& m : members) {
    if (m.key == key) {
      exact = &m;
    } else if (lower(m.key) == lowKey) {
      folded = &m;
    }
  }
  // An exact key that holds null still hides a folded one: with "uuid": null and "UUID": "a" the
  // field stays empty.
  return exact ? exact : folded;
}

util::Error keyError(std::string_view key, std::string_view what) {
  return util::Error("reconnect policy: \"" + std::string(key) + "\" " + std::string(what));
}

// A typed key decodes or fails the document; null or an absent key leave the field at zero.
class TypedReader {
 public:
  explicit TypedReader(const std::vector<RawMember>& members) : members_(members) {}
  std::optional<util::Error> error;

  void boolean(std::string_view key, bool& out) {
    const RawMember* m = find(key);
    if (!m) return;
    // The raw text is compared, so a quoted "true" and the number 1 are errors here, though the
    // loose switches accept both.
    if (m->rawValue == "true" || m->rawValue == "false") {
      out = m->rawValue == "true";
    } else {
      error = keyError(key, "is not a boolean");
    }
  }

  // A wrong form fails the document, a wrong size does not. With a maximum of 86400, 30.5 and 1e3
  // are errors, while -5, 90000 and a number too long for long long leave the field as it was.
  void integer(std::string_view key, int& out, int maxValue) {
    const RawMember* m = find(key);
    if (!m) return;
    std::string_view v = m->rawValue;
    std::string_view digits = v.substr(!v.empty() && v[0] == '-' ? 1 : 0);
    bool integral = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
    if (!integral) {
      error = keyError(key, "is not an integer");
      return;
    }
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Out of range counts as absent: it must never reach a multiplication into nanoseconds.
    if (ec == std::errc() && end == v.data() + v.size() && n >= 0 && n <= maxValue) {
      out = static_cast<int>(n);
    }
  }

  // A text over the size bound is dropped silently and the field stays empty, whereas a non-null
  // value of another type refuses the document.
  void text(std::string_view key, std::string& out) {
    const RawMember* m = find(key);
    if (!m) return;
    auto decoded = decodeJsonText(m->rawValue);
    if (!decoded) {
      error = keyError(key, "is not a text");
    } else if (decoded->size() <= kMaxPolicyValueBytes) {
      out = std::move(*decoded);
    }
  }

  // The raw text of a loosely typed key, empty when absent.
  std::string_view raw(std::string_view key) const {
    const RawMember* m = findMember(members_, key);
    return m ? m->rawValue : std::string_view();
  }

 private:
  const RawMember* find(std::string_view key) {
    if (error) return nullptr;  // the first error is the one reported
    const RawMember* m = findMember(members_, key);
    return (m && m->rawValue != "null") ? m : nullptr;
  }
  const std::vector<RawMember>& members_;
};

}  // namespace

util::Result<DecodedPolicy> decodeReconnectPolicy(std::string_view text) {
  if (text.size() > kMaxPolicyBytes) {
    return util::fail("reconnect policy: larger than " + std::to_string(kMaxPolicyBytes) +
                      " bytes");
  }
  auto members = splitJsonObject(text);
  if (!members) return util::fail(util::Error::wrap("reconnect policy", members.error()));

  DecodedPolicy out;
  reconnectPolicy& p = out.policy;
  // The raw values point into `text` and the reader refers to `members`, so both must stay alive
  // until decoding ends.
  TypedReader r(*members);
  r.boolean("reconnectEnabled", p.enabled);
  r.boolean("doNotSendStats", p.noStats);
  r.integer("probeIntervalSec", p.probeIntervalSec, kMaxProbeIntervalSec);
  // Document keys and fields need not share a name, as "ver" fills clientMetric; member pointers
  // let one loop serve them all.
  const std::pair<std::string_view, std::string reconnectPolicy::*> texts[] = {
      {"notifyHost", &reconnectPolicy::notifyHost},
      {"uuid", &reconnectPolicy::uuid},
      {"productCode", &reconnectPolicy::productCode},
      {"location", &reconnectPolicy::location},
      {"userAgent", &reconnectPolicy::userAgent},
      {"appVersion", &reconnectPolicy::appVersion},
      {"platform", &reconnectPolicy::platform},
      {"osVersion", &reconnectPolicy::osVersion},
      {"deviceUuid", &reconnectPolicy::deviceUUID},
      {"ver", &reconnectPolicy::clientMetric},
      {"cid", &reconnectPolicy::clientId},
      {"rev", &reconnectPolicy::clientRev},
      {"it", &reconnectPolicy::clientIt},
      {"bc", &reconnectPolicy::clientBc},
      {"env", &reconnectPolicy::clientEnv},
      {"chk", &reconnectPolicy::clientChk},
      {"sys", &reconnectPolicy::clientSys},
      {"proof", &reconnectPolicy::proof},
      {"proofError", &reconnectPolicy::proofError},
  };
  for (const auto& [key, field] : texts) r.text(key, p.*field);
  // The strict part ends here: an error recorded by a reader above refuses the document before the
  // loose keys are judged, and none of those can fail it.
  if (r.error) return util::fail(*r.error);

  auto tolerance = policyToleranceMs(r.raw("legTolerance"));
  out.toleranceRaw = std::string(r.raw("legTolerance"));
  out.toleranceBad = tolerance.bad;
  p.legToleranceSet = tolerance.set;
  p.legToleranceMs = tolerance.ms;

  p.notifyHosts = policyHostList(r.raw("notifyHosts"));
  p.mirrorLocked = policyOnSwitch(r.raw("mirrorLocked"));
  p.coreFallback = policyOnSwitch(r.raw("coreFallback"));
  if (auto sid = decodeJsonText(r.raw("sessionId"))) p.sessionID = ConfigSessionIDOf(*sid);
  p.legSelect = policyChoice(r.raw("legSelect"), {"glue", "xray"});
  p.legProbe = policyChoice(r.raw("legProbe"), {"lazy", "rank"});
  p.bulkProbe = policyOnSwitch(r.raw("bulkProbe"));
  // These four are kept as "off" flags, so an absent key or an unrecognised value leaves the flag
  // false.
  p.awgLegOff = policyOffSwitch(r.raw("awgLeg"));
  p.hy2LegOff = policyOffSwitch(r.raw("hy2Leg"));
  p.legStallOff = policyOffSwitch(r.raw("legStall"));
  p.legUdpFullOff = policyOffSwitch(r.raw("legUdpFull"));
  p.clientSn = policySignal("sn", r.raw("sn"));
  p.clientUp = policySignal("up", r.raw("up"));
  p.clientLd = policySignal("ld", r.raw("ld"));
  return out;
}

util::Result<std::string> readPolicyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::fail(util::Error::fromCode({errno, std::generic_category()}, "open"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The type is checked on the open descriptor, so the file examined is the one that is read even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return util::fail(util::Error::fromCode({errno, std::generic_category()}, "stat"));
  }
  if (!S_ISREG(st.st_mode)) return util::fail("reconnect policy file: not a regular file");
  std::string data;
  char buf[8192];
  // The data ends at most one chunk past the bound: with 65536 bytes allowed and 8192 per read, it
  // stops growing at 73728 bytes or less.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(util::Error::fromCode({errno, std::generic_category()}, "read"));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked while reading too: the file may grow after the fstat.
    if (data.size() > kMaxPolicyBytes) break;
  }
  if (data.size() > kMaxPolicyBytes || static_cast<std::size_t>(st.st_size) > kMaxPolicyBytes) {
    return util::fail("reconnect policy file: larger than " + std::to_string(kMaxPolicyBytes) +
                      " bytes");
  }
  return data;
}

PolicyStore::PolicyStore(RouteLogSink log) : log_(std::move(log)) {}

util::Result<void> PolicyStore::apply(std::string_view text) {
  auto decoded = decodeReconnectPolicy(text);
  if (!decoded) return util::fail(decoded.error());
  // Decoding and the note both come before the lock, so readers wait only for the move, and a log
  // sink may read this store without deadlocking.
  toleranceNote(decoded->toleranceRaw, decoded->toleranceBad);
  std::unique_lock lock(mu_);
  policy_ = std::move(decoded->policy);
  return {};
}

// Logs a bad tolerance once, not at each apply. Applying 9000 twice writes one line; a good or
// absent value in between clears lastShown_, so the next 9000 is logged again. Values are compared
// as shown, so long ones that agree in the kept part count as the same.
void PolicyStore::toleranceNote(std::string_view raw, bool bad) {
  std::string shown = bad ? policyToleranceShown(raw) : std::string();
  {
    std::lock_guard lock(noteMu_);
    bool fresh = bad && shown != lastShown_;
    lastShown_ = shown;
    if (!fresh) return;
  }
  std::string line = "[reconnect] policy: legTolerance " + shown +
                     " is not an integer 0..5000 ms (or -1) \u2014 ignored (the served sibling or "
                     "the default " +
                     std::to_string(kDefaultLegToleranceMs) + " ms applies)";
  if (log_) {
    log_(line);
  } else {
    appendRouteLog(line);
  }
}

// Take one snapshot when several fields must agree: enabled() followed by probeInterval() may
// straddle an apply and see two policies.
reconnectPolicy PolicyStore::snapshot() const {
  std::shared_lock lock(mu_);
  return policy_;
}

bool PolicyStore::enabled() const {
  std::shared_lock lock(mu_);
  return policy_.enabled;
}

util::Duration PolicyStore::probeInterval() const {
  int sec;
  {
    std::shared_lock lock(mu_);
    sec = policy_.probeIntervalSec;
  }
  // Zero stands for absent or refused, and values from 1 to 9 get the default as well: 9 gives 30
  // s, 10 gives 10 s.
  return sec > 9 ? util::Duration(std::chrono::seconds(sec)) : kDefaultProbeInterval;
}

void PolicyStore::setPath(std::string path) {
  std::lock_guard lock(pathMu_);
  path_ = std::move(path);
}

std::string PolicyStore::path() const {
  std::lock_guard lock(pathMu_);
  return path_;
}

void PolicyStore::reloadFromFile() {
  // A copy, so that pathMu_ is not held during the file read; a setPath meanwhile takes effect at
  // the next reload.
  std::string p = path();
  if (p.empty()) return;
  auto text = readPolicyFile(p);
  if (!text) {
    util::log::debug("reconnect policy file not read", {{"err", text.error()}});
    return;
  }
  if (text->empty()) return;
  if (auto r = apply(*text); !r) {
    util::log::debug("reconnect policy file not applied", {{"err", r.error()}});
  }
}

PolicyStore& policyStore() {
  // Never destroyed, so a thread still running at exit can use it.
  static PolicyStore* store = new PolicyStore();
  return *store;
}

util::Result<void> SetReconnectPolicy(std::string_view text) {
  return policyStore().apply(text);
}
void reloadReconnectPolicyFromFile() {
  policyStore().reloadFromFile();
}
bool reconnectEnabled() {
  return policyStore().enabled();
}
util::Duration reconnectProbeInterval() {
  return policyStore().probeInterval();
}

}  // namespace config::reconnect
