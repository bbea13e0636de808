// The network key: a short hash of the device's source prefixes that names the network the device
// is on, so the leg memory can keep its verdicts per network. The sources come from "connecting"
// UDP sockets (a route lookup in the kernel; no packet is sent). The lookup sockets go through the
// socket protector: with the tunnel up an unmarked lookup would route into the TUN and the key
// would change the moment the tunnel comes up.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <functional>
#include <optional>
#include <string>

namespace net {
class SocketProtector;
}

namespace config::legsel {

// Stands for a failed source lookup with nothing known before.
inline constexpr const char* kLegNetKeyLookupFailed = "p0000000000000000";

// The sources that produced the last non-empty key; the fallback when a lookup fails.
struct legNetLast {
  std::optional<boost::asio::ip::address_v4> v4;
  std::optional<boost::asio::ip::address_v6> v6;
};

// The key text and the key for a pair of sources. Pure: the rules of the key without the lookups.
struct legNetKeyParts {
  std::string text;  // "4=a.b.c.0/24;6=x:x:x:x::/64"; empty without any source
  std::string key;   // 16 lowercase hex digits, "p"-prefixed on a private-only IPv4 network
};
legNetKeyParts legNetKeyOf(const std::optional<boost::asio::ip::address_v4>& v4,
                           const std::optional<boost::asio::ip::address_v6>& v6);

// A private-network key: its successes are remembered for a shorter time and its deaths cool for
// the shortest step only.
inline bool legNetKeyPrivate(const std::string& key) {
  return !key.empty() && key[0] == 'p';
}

// The IP a transport pinned a host name to, or empty when the name is not pinned.
using legPinnedLookup = std::function<std::string(const std::string& host)>;
// One route-log line, source tag included.
using legNetLog = std::function<void(const std::string& line)>;

struct legNetKeyEnv {
  const net::SocketProtector* protector = nullptr;  // null: the process's protector
  legNetLog log;                                    // empty: the route log
  // Where the lookups point when the first hop is not of that family. Only a route lookup is
  // made; nothing is sent to them.
  std::string v4Resolver = "9.9.9.9";
  std::string v6Resolver = "2620:fe::fe";
};

// Computes the key for a first hop ("host:port"; a host that is not an IP counts only when
// `pinned` gives its IP). Updates the last known sources.
std::string legNetKeyFor(const std::string& firstHopAddr, const legPinnedLookup& pinned,
                         const legNetKeyEnv& env = {});

// The network key of the process: the registered override when there is one, else
// legNetKeyFor with the process's protector.
std::string legNetKey(const std::string& firstHopAddr, const legPinnedLookup& pinned = {},
                      const legNetLog& log = {});

// Replaces the computation of legNetKey (tests, the simulator); an empty function removes it.
using legNetKeyOverride = std::function<std::string(const std::string& firstHopAddr)>;
void legNetKeySetOverride(legNetKeyOverride fn);

legNetLast legNetLastKnown();
// Forgets the last known sources, the override and the once-per-process log mark.
void legNetKeyResetForTest();

}  // namespace config::legsel
