/*
 * Turns UDP sessions that got no answer into suspicion reports against the leg that carried them.
 * Destinations are sorted first: isDNS picks port 53 of the listed resolvers, and anyKey gives
 * other destinations a key, or an empty string when their silence proves nothing. Silent sessions
 * then go to dnsSilent or quiet, while reply records that a leg has delivered something. The
 * per-leg maps are shared under mu_, and both reporting methods leave the locked block before they
 * call onSuspect. A report uses up the evidence behind it, so the next one needs fresh sessions.
 */
#include "core/config/xray/udp_evidence.h"
#include "util/duration_text.h"

#include <algorithm>
#include <array>

#include "core/config/xray/stream_conn.h"

namespace config::xray {

namespace {

namespace ip = boost::asio::ip;

bool inV4(const ip::address_v4& a, std::uint32_t net, int bits) {
  // Shifting a 32-bit value by 32 is undefined in C++, so a zero-length prefix gets its mask
  // directly. For 12 bits the shift is 20 and the mask 0xFFF00000.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

// A public unicast address: what the open internet would answer from.
bool publicUnicast(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    if (v4.is_unspecified() || v4.is_loopback() || v4.is_multicast()) return false;
    if (v4.to_uint() == 0xFFFFFFFFu) return false;
    struct Net {
      std::uint32_t net;
      int bits;
    };
    static constexpr std::array<Net, 6> kNot{{
        {0x0A000000, 8},   // 10/8
        {0xAC100000, 12},  // 172.16/12
        {0xC0A80000, 16},  // 192.168/16
        {0xA9FE0000, 16},  // 169.254/16 link-local
        {0x64400000, 10},  // 100.64/10 shared address space
        {0x00000000, 8},   // 0/8
    }};
    for (const auto& n : kNot)
      if (inV4(v4, n.net, n.bits)) return false;
    return true;
  }
  auto v6 = a.to_v6();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local())
    return false;
  auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;  // fc00::/7 unique local
  return true;
}

}  // namespace

std::vector<ip::address> xrayUDPEvidenceSettings::defaultResolvers() {
  std::vector<ip::address> out;
  for (const char* s : {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001",
                        "9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9", "8.8.8.8",
                        "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"})
    out.push_back(ip::make_address(s));
  return out;
}

xrayUDPEvidence::xrayUDPEvidence(util::Clock& clock, xrayUDPEvidenceSettings settings)
    : clock_(clock), settings_(std::move(settings)) {}

bool xrayUDPEvidence::isDNS(const net::Destination& d) const {
  if (!d.isIp() || d.port != 53) return false;
  const auto& a = d.address.ipAddress();
  return std::find(settings_.resolvers.begin(), settings_.resolvers.end(), a) !=
         settings_.resolvers.end();
}

std::string xrayUDPEvidence::anyKey(const net::Destination& d, bool udp443Refused) {
  if (!d.isIp() || !publicUnicast(d.address.ipAddress())) return {};
  switch (d.port) {
    case 137:
    case 138:
    case 1900:
    case 3702:
    case 5353:
    case 5355:
      return {};
    default:
      break;
  }
  if (d.port == 443 && udp443Refused) return {};
  return d.hostPort();
}

void xrayUDPEvidence::dnsSilent(legSelector& sel, const std::string& leg, util::TimePoint sentAt) {
  int count = 0;
  util::TimePoint since;
  {
    std::lock_guard lock(mu_);
    int& n = silent_[leg];
    // The run is dated from its first silent session, and that time is handed to onSuspect as the
    // start of the trouble.
    if (n == 0) silentSince_[leg] = sentAt;
    ++n;
    if (n < kXrayDNSSilentRun) return;
    count = n;
    since = silentSince_[leg];
    // Starting again at zero means one report per three silent sessions in a row, not one for each
    // session after the third.
    n = 0;
  }
  sel.onSuspect(leg, "udp",
                std::to_string(count) + " DNS sessions in a row got no reply within " +
                    util::formatDurationText(kXrayUDPReplyWait),
                since);
}

void xrayUDPEvidence::reply(const std::string& leg) {
  std::lock_guard lock(mu_);
  // Any reply breaks the DNS run. Quiet sessions stay in quiet_ for now; the time stored in
  // lastReply_ makes the next quiet() call for this leg drop those that began earlier.
  silent_[leg] = 0;
  lastReply_[leg] = clock_.now();
}

int xrayUDPEvidence::silentCount(const std::string& leg) const {
  std::lock_guard lock(mu_);
  auto it = silent_.find(leg);
  return it == silent_.end() ? 0 : it->second;
}

void xrayUDPEvidence::quiet(legSelector& sel, const std::string& leg, const std::string& key,
                            util::TimePoint firstAt, int sent) {
  const auto now = clock_.now();
  std::string why;
  util::TimePoint since = firstAt;
  {
    std::lock_guard lock(mu_);
    auto& byDest = quiet_[leg];
    // Sessions that began before the floor are no evidence. With now at 100 s and the last reply
    // at 70 s, the floor is max(40, 70) = 70 s, so a session begun at 65 s is discarded.
    util::TimePoint floor = now - kXrayQuietKeep;
    if (auto r = lastReply_.find(leg); r != lastReply_.end()) floor = std::max(floor, r->second);
    for (auto it = byDest.begin(); it != byDest.end();) {
      std::erase_if(it->second, [floor](const Quiet& q) { return q.firstAt < floor; });
      it = it->second.empty() ? byDest.erase(it) : std::next(it);
    }
    if (firstAt < floor) return;  // older than what is known to work
    auto& list = byDest[key];
    list.push_back({firstAt, sent});
    // Bounds the memory for one destination by dropping the entry that was added first.
    if (list.size() > kXrayQuietPerDest) list.erase(list.begin());

    // First rule: one destination stayed quiet for at least three sessions whose starts lie more
    // than 8 s apart. Starts at 10, 14 and 19 s span 9 s and qualify; 10, 14 and 18 s do not. The
    // list is in order of arrival, not of start time, hence the min/max search.
    for (const auto& [k, l] : byDest) {
      if (static_cast<int>(l.size()) < kXrayQuietSessions) continue;
      auto [lo, hi] = std::minmax_element(
          l.begin(), l.end(), [](const Quiet& a, const Quiet& b) { return a.firstAt < b.firstAt; });
      auto span = hi->firstAt - lo->firstAt;
      if (span <= kXrayQuietSpan) continue;
      int total = 0;
      for (const auto& q : l) total += q.sent;
      why = std::to_string(l.size()) + " UDP sessions to one destination over " +
            util::formatDurationText(span) + " sent " + std::to_string(total) +
            " datagrams and got no reply within " + util::formatDurationText(kXrayUDPReplyWait);
      since = lo->firstAt;
      break;
    }
    // Second rule: more than two destinations, so at least three, are quiet at once, whatever the
    // number of sessions to each. Pruning has removed emptied destinations, so each one counted
    // here still holds a session.
    if (why.empty() && static_cast<int>(byDest.size()) > kXrayQuietDests) {
      int sessions = 0, total = 0;
      for (const auto& [k, l] : byDest) {
        sessions += static_cast<int>(l.size());
        for (const auto& q : l) {
          total += q.sent;
          since = std::min(since, q.firstAt);
        }
      }
      why = std::to_string(sessions) + " UDP sessions to " + std::to_string(byDest.size()) +
            " destinations sent " + std::to_string(total) + " datagrams and got no reply within " +
            util::formatDurationText(kXrayUDPReplyWait);
    }
    if (why.empty()) return;
    // Clears all destinations of the leg, so the same sessions cannot raise a second report.
    quiet_.erase(leg);
  }
  sel.onSuspect(leg, "udpany", why, since);
}

}  // namespace config::xray
