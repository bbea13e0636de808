#include "core/config/awg/summary.h"

#include <algorithm>

#include "core/config/awg/text.h"

namespace config::awg {

namespace {

constexpr std::int64_t kPathMTU = 1500;
constexpr std::int64_t kOverheadV4 = 28;  // IPv4 + UDP headers
constexpr std::int64_t kOverheadV6 = 48;  // IPv6 + UDP headers

bool peerIsIPv6(const awgConfig& c) {
  if (c.Peers.empty()) return false;
  awgHostPort hp;
  if (awgSplitHostPort(awgTrim(c.Peers[0].Endpoint), hp)) return false;
  return hp.host.find(':') != std::string::npos;
}

}  // namespace

std::string awgSummary::features() const {
  std::vector<std::string> f;
  if (Junk) f.push_back("junk");
  if (Padding) f.push_back("padding");
  if (Headers) f.push_back("custom headers");
  if (Signatures > 0) f.push_back(std::to_string(Signatures) + " signature pkts");
  if (HeaderProt) f.push_back("header protection");
  if (Trailers) f.push_back("random trailers");
  if (NoCookies) f.push_back("no cookies");
  if (f.empty()) return "no obfuscation";
  std::string out;
  for (const auto& s : f) out += (out.empty() ? "" : ", ") + s;
  return out;
}

awgSummary awgSummarize(const awgConfig& c) {
  awgSummary s;
  s.Junk = c.Jc && *c.Jc > 0;
  s.Padding = c.S1 || c.S2 || c.S3 || c.S4;
  for (const auto* h : {&c.H1, &c.H2, &c.H3, &c.H4}) s.Headers |= !awgTrim(*h).empty();
  for (const auto* i : {&c.I1, &c.I2, &c.I3, &c.I4, &c.I5}) {
    if (!awgTrim(*i).empty()) ++s.Signatures;
  }
  s.HeaderProt = !awgTrim(c.HeaderProtectionKey).empty();
  s.Trailers = c.RandomTrailers.value_or(false);
  s.NoCookies = c.DisableCookies.value_or(false);
  s.MTU = c.MTU;
  bool timing = false;
  for (const auto* t : {&c.ContentPaddingAddition, &c.RekeyAfterTime, &c.RekeyTimeout,
                        &c.RejectAfterTime, &c.KeepaliveTimeout, &c.MaxHandshakeAttempts}) {
    timing |= !awgTrim(*t).empty();
  }
  if (s.Trailers || s.NoCookies) {
    s.Version = "3.1";
  } else if (s.HeaderProt || timing) {
    s.Version = "3.0";
  } else if (s.Signatures > 0 || c.S3 || c.S4) {
    s.Version = "2.0";
  } else if (s.Junk || s.Padding || s.Headers) {
    s.Version = "1.5";
  } else {
    s.Version = "plain WireGuard";
  }
  return s;
}

std::vector<std::string> awgPathMTUNotes(const awgConfig& c) {
  std::vector<std::string> out;
  const std::int64_t overhead = peerIsIPv6(c) ? kOverheadV6 : kOverheadV4;
  const std::int64_t mtu = c.MTU > 0 ? std::min(c.MTU, kAWGMaxMTU) : kAWGDefaultMTU;
  const std::string who =
      c.legName.empty() ? "[awg] WARNING " : "[awg] WARNING leg " + c.legName + " ";
  const struct {
    const char* name;
    const std::optional<std::int64_t>& v;
    std::int64_t size;
    const char* what;
  } pads[] = {{"s1", c.S1, kAWGInitiationSize, "handshake initiation"},
              {"s2", c.S2, kAWGResponseSize, "handshake response"},
              {"s3", c.S3, kAWGCookieReplySize, "cookie reply"},
              {"s4", c.S4, mtu + kAWGDataOverhead, "full-sized data packet"}};
  for (const auto& p : pads) {
    if (!p.v) continue;
    const std::int64_t packet = *p.v + p.size + overhead;
    if (packet <= kPathMTU) continue;
    const bool s4 = std::string_view(p.name) == "s4";
    std::string advice;
    if (!s4) {
      advice = "lower " + std::string(p.name) + " on the node AND in the config together";
    } else {
      const std::int64_t room = kPathMTU - overhead - kAWGDataOverhead - *p.v;
      if (room >= 68) {
        advice = "lower `mtu` to <= " + std::to_string(room) +
                 " in the config (mtu does not have to match the node; s4 does)";
      } else {
        advice = "s4 leaves room for an mtu of only " +
                 std::to_string(std::max<std::int64_t>(room, 0)) +
                 ", so lower s4 on the node AND in the config together";
      }
    }
    out.push_back(who + p.name + "=" + std::to_string(*p.v) +
                  (s4 ? " at mtu=" + std::to_string(mtu) : std::string()) + ": every " + p.what +
                  " is a " + std::to_string(packet) + "-byte IP packet on the uplink, over the " +
                  std::to_string(kPathMTU) +
                  "-byte path MTU, so it is IP-fragmented (fragments are dropped first by "
                  "carriers, NATs and DPI) — " +
                  advice);
  }
  return out;
}

std::vector<std::string> awgRouteSelectionBlock(const awgSummary& s, const std::string& firstHop,
                                                const std::string& resolvedFrom) {
  std::vector<std::string> out;
  out.push_back("━━━━━ VPN route selection ━━━━━");
  std::string connected = "✓ Connected via: AmneziaWG " + s.Version;
  if (!firstHop.empty()) connected += " → " + firstHop;
  if (!resolvedFrom.empty()) connected += "  (resolved from " + resolvedFrom + ")";
  out.push_back(connected);
  out.push_back("  [peer]  (" + s.features() + ", mtu " +
                std::to_string(s.MTU > 0 ? s.MTU : kAWGDefaultMTU) + ")");
  out.push_back(
      "  reason: single configured route (no alternatives offered — this core dials "
      "exactly one peer)");
  out.push_back("━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━");
  return out;
}

std::string awgRouteDecisionReason(const awgSummary& s) {
  return "single peer, " + s.features();
}

}  // namespace config::awg
