// The checks a configuration passes before a device is built from it, in their fixed order: the
// first failure is the one reported.
#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "core/config/awg/config.h"
#include "core/config/awg/text.h"

namespace config::awg {

namespace {

bool isIP(std::string_view s, int* bits = nullptr) {
  std::string z(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    if (bits) *bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    if (bits) *bits = 128;
    return true;
  }
  return false;
}

bool isIPOrCIDR(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return isIP(s);
  int bits = 0;
  if (!isIP(s.substr(0, slash), &bits)) return false;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  auto n = awgParseDecimal(len);
  return n && len.front() != '+' && len.front() != '-' && *n >= 0 && *n <= bits;
}

util::Error wrapText(const std::string& prefix, std::string_view reason) {
  return util::Error::wrap(prefix, util::Error(std::string(reason)));
}

util::Result<void> checkPeer(const awgPeer& p, std::size_t i) {
  const std::string n = std::to_string(i);
  if (awgTrim(p.PublicKey).empty()) return util::fail("awg peer " + n + " has no publicKey");
  if (auto k = awgKeyBytes(p.PublicKey); !k) {
    return util::fail(util::Error::wrap("awg peer " + n + " publicKey", k.error()));
  }
  if (!awgTrim(p.PresharedKey).empty()) {
    if (auto k = awgKeyBytes(p.PresharedKey); !k) {
      return util::fail(util::Error::wrap("awg peer " + n + " presharedKey", k.error()));
    }
  }
  std::string_view ep = awgTrim(p.Endpoint);
  if (ep.empty()) return util::fail("awg peer " + n + " has no endpoint");
  awgHostPort hp;
  if (auto why = awgSplitHostPort(ep, hp)) {
    return util::fail(wrapText("awg peer " + n + " endpoint " + awgQuote(p.Endpoint), *why));
  }
  if (hp.host.empty()) {
    return util::fail("awg peer " + n + " endpoint " + awgQuote(p.Endpoint) + " has no host");
  }
  auto port = awgParseDecimal(hp.port);
  if (!port || hp.port.front() == '+' || hp.port.front() == '-' || *port < 1 || *port > 65535) {
    return util::fail("awg peer " + n + " endpoint " + awgQuote(p.Endpoint) +
                      " has an invalid port");
  }
  return {};
}

util::Error lineBreak(const std::string& name) {
  return util::Error("awg " + name +
                     " contains a line break (the UAPI document is line-based; it would be "
                     "applied as extra keys)");
}

std::string uapiValueText(const Json& v) {
  return v.is_string() ? v.get<std::string>() : awgDump(v);
}

util::Result<void> checkUAPIMap(const std::map<std::string, Json>& m, const std::string& prefix,
                                const std::string& path) {
  for (const auto& [k, v] : m) {
    bool bad = k.empty() || k.find_first_of("= \t\r\n") != std::string::npos || awgTrim(k) != k;
    if (bad) {
      return util::fail("awg " + prefix + "uapi key " + awgQuote(k) +
                        " is not a UAPI key (no '=', whitespace or line breaks)");
    }
    if (awgHasLineBreak(uapiValueText(v))) return util::fail(lineBreak(path + "uapi." + k));
  }
  return {};
}

std::string intText(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

util::Result<std::int64_t> awgCheckSignaturePacket(std::string_view name, std::string_view tmpl) {
  const std::string n(name);
  auto malformed = [&](const std::string& why) {
    return util::fail("awg " + n + " is not a signature packet template: " + why);
  };
  std::int64_t total = 0;
  std::string_view s = awgTrim(tmpl);
  while (!s.empty()) {
    if (s.front() != '<') return malformed("text outside a <tag>");
    std::size_t close = s.find('>');
    if (close == std::string_view::npos) return malformed("a tag without its closing '>'");
    std::string_view body = awgTrim(s.substr(1, close - 1));
    s = awgTrim(s.substr(close + 1));
    std::size_t sp = body.find_first_of(" \t");
    std::string kind = awgLower(body.substr(0, sp));
    std::string_view arg =
        sp == std::string_view::npos ? std::string_view() : awgTrim(body.substr(sp));
    std::int64_t len = 0;
    if (kind == "b") {
      std::string_view hex = arg;
      if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex.remove_prefix(2);
      bool isHex = std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
      if (hex.empty() || !isHex || hex.size() % 2 != 0) {
        return malformed("<b> needs an even number of hex digits");
      }
      len = static_cast<std::int64_t>(hex.size() / 2);
    } else if (kind == "t") {
      len = 4;
    } else if (kind == "r" || kind == "rc" || kind == "rd" || kind == "dz") {
      auto v = awgParseDecimal(arg);
      if (!v) return malformed("<" + kind + "> needs a decimal length");
      if (*v < 0) {
        return util::fail("awg " + n + ": <" + kind + " " + std::string(arg) +
                          "> has a negative length (the device would panic on the first "
                          "handshake)");
      }
      len = *v;
    } else if (kind.empty()) {
      return malformed("an empty tag");
    }
    // Other kinds (the counter and the like) carry no length of their own here.
    total =
        len > kAWGDatagramMax || total + len > kAWGDatagramMax ? kAWGDatagramMax + 1 : total + len;
  }
  if (total > kAWGDatagramMax) {
    return util::fail("awg " + n + " is over " + intText(kAWGDatagramMax) +
                      " bytes: a signature packet is one UDP datagram");
  }
  return total;
}

util::Result<void> validate(const awgConfig& c) {
  // 1. The device key.
  if (awgTrim(c.PrivateKey).empty()) return util::fail("awg config has no privateKey");
  if (auto k = awgKeyBytes(c.PrivateKey); !k) {
    return util::fail(util::Error::wrap("awg privateKey", k.error()));
  }
  // 2. The tunnel's own addresses.
  if (c.Address.empty()) return util::fail("awg config has no address (the tunnel's own IP)");
  for (const auto& a : c.Address) {
    if (!isIPOrCIDR(awgTrim(a))) {
      return util::fail(wrapText("awg address " + awgQuote(a), "not an IP or CIDR"));
    }
  }
  // 3-4. Exactly one peer, and a usable one.
  if (c.Peers.empty()) return util::fail("awg config has no peers");
  if (c.Peers.size() > 1) {
    return util::fail("awg config has " + std::to_string(c.Peers.size()) +
                      " peers; this core supports exactly one (firstHop, the desktop bypass "
                      "route and the route log all describe peer[0])");
  }
  if (auto r = checkPeer(c.Peers[0], 0); !r) return r;
  // 5. Texts that become UAPI values stay on their line.
  const auto texts = awgFlexFields(c);
  for (const auto& [name, v] : texts) {
    if (awgHasLineBreak(*v)) return util::fail(lineBreak(name));
  }
  const awgPeer& p = c.Peers[0];
  if (awgHasLineBreak(p.Endpoint)) return util::fail(lineBreak("peer 0 endpoint"));
  if (awgHasLineBreak(p.PersistentKeepalive)) {
    return util::fail(lineBreak("peer 0 persistentKeepalive"));
  }
  for (const auto& a : p.AllowedIPs) {
    if (awgHasLineBreak(a)) return util::fail(lineBreak("peer 0 allowedIps"));
  }
  // 6. Pass-through maps.
  if (auto r = checkUAPIMap(c.UAPI, "", ""); !r) return r;
  for (std::size_t i = 0; i < c.Peers.size(); ++i) {
    const std::string prefix = "peer " + std::to_string(i) + " ";
    if (auto r = checkUAPIMap(c.Peers[i].UAPI, prefix, prefix); !r) return r;
  }
  // 7. Padding: each padded message must still fit one datagram of the device.
  std::int64_t mtu = c.MTU > 0 ? std::min(c.MTU, kAWGMaxMTU) : kAWGDefaultMTU;
  const struct {
    const char* name;
    const std::optional<std::int64_t>& v;
    std::int64_t size;
  } pads[] = {{"s1", c.S1, kAWGInitiationSize},
              {"s2", c.S2, kAWGResponseSize},
              {"s3", c.S3, kAWGCookieReplySize},
              {"s4", c.S4, mtu + kAWGDataOverhead}};
  for (const auto& pad : pads) {
    if (!pad.v) continue;
    std::int64_t v = *pad.v;
    if (v < 0 || v > kAWGDatagramMax) {
      return util::fail("awg " + std::string(pad.name) + "=" + intText(v) +
                        " is out of range (0-65535)");
    }
    if (v + pad.size > kAWGDatagramMax) {
      bool s4 = std::string_view(pad.name) == "s4";
      return util::fail("awg " + std::string(pad.name) + "=" + intText(v) +
                        " is too large for this build's device buffer: padding + " +
                        intText(pad.size) + " message bytes = " + intText(v + pad.size) +
                        ", the device holds " + intText(kAWGDatagramMax) + " per datagram (" +
                        pad.name + " <= " + intText(kAWGDatagramMax - pad.size) +
                        (s4 ? " at mtu=" + intText(mtu) : std::string()) + ")");
    }
  }
  // 8. Junk datagrams. jc is bounded by its own rule below; a junk datagram is one UDP datagram,
  // so its size range is bounded by that.
  const struct {
    const char* name;
    const std::optional<std::int64_t>& v;
    std::int64_t max;
  } junk[] = {{"jc", c.Jc, std::numeric_limits<std::uint32_t>::max()},
              {"jmin", c.Jmin, kAWGMaxJunkSize},
              {"jmax", c.Jmax, kAWGMaxJunkSize}};
  for (const auto& j : junk) {
    if (j.v && (*j.v < 0 || *j.v > j.max)) {
      return util::fail("awg " + std::string(j.name) + "=" + intText(*j.v) +
                        " is out of range (0-" + intText(j.max) + ")");
    }
  }
  if (c.Jc && *c.Jc > kAWGMaxJc) {
    const std::string m = intText(kAWGMaxJc);
    return util::fail("awg jc=" + intText(*c.Jc) + " is more than " + m +
                      ", AmneziaWG's documented maximum (1 <= Jc <= " + m +
                      "): the device builds that many junk datagrams, puts the set i1-i5 in "
                      "front of them, and sends them all ahead of every handshake initiation");
  }
  if (c.Jmin && c.Jmax && *c.Jmin > *c.Jmax) {
    return util::fail("awg jmin=" + intText(*c.Jmin) + " is greater than jmax=" + intText(*c.Jmax));
  }
  if (c.Jc && *c.Jc >= 1 && (!c.Jmin || !c.Jmax)) {
    return util::fail("awg jc=" + intText(*c.Jc) +
                      " requires both jmin and jmax (a partial junk range makes the device "
                      "allocate ~4 GB per handshake)");
  }
  // 9. Signature packets.
  const std::pair<const char*, const std::string*> sigs[] = {
      {"i1", &c.I1}, {"i2", &c.I2}, {"i3", &c.I3}, {"i4", &c.I4}, {"i5", &c.I5}};
  for (const auto& [name, v] : sigs) {
    if (awgTrim(*v).empty()) continue;
    if (auto r = awgCheckSignaturePacket(name, *v); !r) return util::fail(r.error());
  }
  // 10. The in-tunnel MTU.
  if (c.MTU != 0 && (c.MTU < 68 || c.MTU > 65535)) {
    return util::fail("awg mtu=" + intText(c.MTU) +
                      " is out of range (68-65535; omit it for the "
                      "default " +
                      intText(kAWGDefaultMTU) + ")");
  }
  // 11. Header protection.
  if (!awgTrim(c.HeaderProtectionKey).empty()) {
    if (auto k = awgKeyBytes(c.HeaderProtectionKey); !k) {
      return util::fail(util::Error::wrap("awg headerProtectionKey", k.error()));
    }
    for (const auto& pad : pads) {
      if (!pad.v || *pad.v < 12) {
        return util::fail("awg headerProtectionKey requires " + std::string(pad.name) +
                          " >= 12 (AWG3 derives the header-protection nonce from the S1-S4 "
                          "padding)");
      }
    }
  }
  return {};
}

}  // namespace config::awg
