#include "core/config/legsel/netkey.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/config/reconnect/route_log_sink.h"
#include "net/protector.h"
#include "util/error.h"
#include "util/fnv.h"
#include "util/nofollow_file.h"

namespace config::legsel {

namespace {

namespace ip = boost::asio::ip;

struct NetKeyState {
  std::mutex mu;
  legNetLast last;
  legNetKeyOverride override;
};

NetKeyState& state() {
  // Never destroyed: a late selector task may still ask for the key while the process exits.
  static NetKeyState* s = new NetKeyState();
  return *s;
}

std::atomic<bool> lookupFailureSaid{false};

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool inV4(const ip::address_v4& a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool privateV4(const ip::address_v4& a) {
  return inV4(a, v4(10, 0, 0, 0), 8) || inV4(a, v4(172, 16, 0, 0), 12) ||
         inV4(a, v4(192, 168, 0, 0), 16) || inV4(a, v4(100, 64, 0, 0), 10) ||
         inV4(a, v4(192, 0, 0, 0), 24) || inV4(a, v4(169, 254, 0, 0), 16) ||
         inV4(a, v4(127, 0, 0, 0), 8);
}

bool globalUnicastV6(const ip::address_v6& a) {
  return !a.is_v4_mapped() && (a.to_bytes()[0] & 0xe0) == 0x20;
}

// The host and port of a first hop; the port is 443 when absent or invalid.
struct HopParts {
  std::string host;
  std::uint16_t port = 443;
};

HopParts splitHop(const std::string& addr) {
  HopParts out;
  std::string portText;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return {addr, 443};
    out.host = addr.substr(1, close - 1);
    if (close + 1 < addr.size() && addr[close + 1] == ':') portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon != std::string::npos && addr.find(':') == colon) {
      out.host = addr.substr(0, colon);
      portText = addr.substr(colon + 1);
    } else {
      out.host = addr;  // no port, or a bare IPv6 address
    }
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec == std::errc() && end == portText.data() + portText.size() && port >= 1 && port <= 65535) {
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

std::optional<ip::address> parseIp(const std::string& text) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

// Errors that say the family has no route (or no support) here: no source, and nothing wrong.
bool noRouteError(int e) {
  return e == EADDRNOTAVAIL || e == ENETDOWN || e == ENETUNREACH || e == EHOSTUNREACH ||
         e == EAFNOSUPPORT;
}

struct SourceLookup {
  std::optional<ip::address> source;
  std::optional<util::Error> err;  // a failure other than "no route"
};

SourceLookup failed(int e, std::string_view what) {
  if (noRouteError(e)) return {};
  return {std::nullopt, util::Error::fromCode({e, std::system_category()}, what)};
}

// "Connects" a UDP socket to `target`: the kernel picks the route and the source address without
// sending anything, so this never waits on the network.
SourceLookup lookupSource(const net::SocketProtector& protector, const ip::address& target,
                          std::uint16_t port) {
  int family = target.is_v4() ? AF_INET : AF_INET6;
  auto fd = protector.openSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) {
    auto code = fd.error().code();
    if (code && noRouteError(code.value())) return {};
    return {std::nullopt, fd.error()};
  }
  util::UniqueFd owned(*fd);

  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (target.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto b = target.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    toLen = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    auto b = target.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), b.size());
    sin6->sin6_scope_id = target.to_v6().scope_id();
    toLen = sizeof *sin6;
  }
  int rc;
  do {
    rc = ::connect(*fd, reinterpret_cast<sockaddr*>(&to), toLen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(errno, "connect");

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return failed(errno, "getsockname");
  }
  if (local.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
    ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (a.is_unspecified()) return {};
    return {ip::address(a), std::nullopt};
  }
  if (local.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    ip::address_v6 a(b);
    if (a.is_unspecified()) return {};
    return {ip::address(a), std::nullopt};
  }
  return {};
}

void sayLookupFailure(const legNetLog& log, const char* family, const util::Error& err) {
  if (lookupFailureSaid.exchange(true)) return;
  std::string line = std::string("[sel] network key: the source lookup failed (") + family + ": " +
                     err.text() + ") — the last known value is kept";
  if (log) {
    log(line);
  } else {
    config::reconnect::appendRouteLog(line);
  }
}

}  // namespace

legNetKeyParts legNetKeyOf(const std::optional<ip::address_v4>& src4,
                           const std::optional<ip::address_v6>& src6) {
  legNetKeyParts out;
  std::optional<ip::address_v6> six;
  if (src6 && globalUnicastV6(*src6)) six = src6;
  if (src4) {
    int bits = inV4(*src4, v4(10, 0, 0, 0), 8) || inV4(*src4, v4(100, 64, 0, 0), 10) ? 16 : 24;
    ip::address_v4 prefix(src4->to_uint() & (~std::uint32_t{0} << (32 - bits)));
    out.text = "4=" + prefix.to_string() + "/" + std::to_string(bits);
  }
  if (six) {
    auto b = six->to_bytes();
    for (std::size_t i = 8; i < b.size(); ++i) b[i] = 0;
    if (!out.text.empty()) out.text += ";";
    out.text += "6=" + ip::address_v6(b).to_string() + "/64";
  }
  if (out.text.empty()) return out;
  out.key = hex16(util::fnv1a64(out.text));
  if (src4 && !six && privateV4(*src4)) out.key = "p" + out.key;
  return out;
}

std::string legNetKeyFor(const std::string& firstHopAddr, const legPinnedLookup& pinned,
                         const legNetKeyEnv& env) {
  const net::SocketProtector& protector =
      env.protector ? *env.protector : net::SocketProtector::global();

  HopParts hop = splitHop(firstHopAddr);
  std::optional<ip::address> hopIp = parseIp(hop.host);
  if (!hopIp && pinned && !hop.host.empty()) {
    std::string pin = pinned(hop.host);
    if (!pin.empty()) hopIp = parseIp(pin);
  }

  legNetLast before = legNetLastKnown();
  bool lookupFailed = false;

  std::optional<ip::address_v4> src4;
  {
    bool viaHop = hopIp && hopIp->is_v4();
    std::optional<ip::address> target = viaHop ? hopIp : parseIp(env.v4Resolver);
    std::uint16_t port = viaHop ? hop.port : 53;
    SourceLookup r;
    if (target && target->is_v4()) r = lookupSource(protector, *target, port);
    if (r.err) {
      lookupFailed = true;
      sayLookupFailure(env.log, "udp4", *r.err);
      src4 = before.v4;
    } else if (r.source && r.source->is_v4()) {
      src4 = r.source->to_v4();
    }
  }

  std::optional<ip::address_v6> src6;
  {
    bool viaHop = hopIp && hopIp->is_v6();
    std::optional<ip::address> target = viaHop ? hopIp : parseIp(env.v6Resolver);
    std::uint16_t port = viaHop ? hop.port : 53;
    SourceLookup r;
    if (target && target->is_v6()) r = lookupSource(protector, *target, port);
    if (r.err) {
      lookupFailed = true;
      sayLookupFailure(env.log, "udp6", *r.err);
      src6 = before.v6;
    } else if (r.source && r.source->is_v6() && globalUnicastV6(r.source->to_v6())) {
      src6 = r.source->to_v6();
    }
  }

  legNetKeyParts parts = legNetKeyOf(src4, src6);
  if (!parts.key.empty()) {
    std::lock_guard lock(state().mu);
    state().last = legNetLast{src4, src6};
    return parts.key;
  }
  return lookupFailed ? std::string(kLegNetKeyLookupFailed) : std::string();
}

std::string legNetKey(const std::string& firstHopAddr, const legPinnedLookup& pinned,
                      const legNetLog& log) {
  legNetKeyOverride override;
  {
    std::lock_guard lock(state().mu);
    override = state().override;
  }
  if (override) return override(firstHopAddr);
  legNetKeyEnv env;
  env.log = log;
  return legNetKeyFor(firstHopAddr, pinned, env);
}

void legNetKeySetOverride(legNetKeyOverride fn) {
  std::lock_guard lock(state().mu);
  state().override = std::move(fn);
}

legNetLast legNetLastKnown() {
  std::lock_guard lock(state().mu);
  return state().last;
}

void legNetKeyResetForTest() {
  std::lock_guard lock(state().mu);
  state().last = {};
  state().override = nullptr;
  lookupFailureSaid = false;
}

}  // namespace config::legsel
