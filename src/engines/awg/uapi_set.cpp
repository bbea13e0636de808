#include "engines/awg/uapi_set.h"

#include <arpa/inet.h>

#include <algorithm>

namespace engines::awg {

namespace {

util::Error invalid(std::string_view key, std::string_view why) {
  return util::Error("awg: invalid UAPI " + std::string(key) + ": " + std::string(why));
}

std::optional<Key32> hexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;  // the UAPI writes keys in lower case only
    };
    int h = nibble(v[2 * i]), l = nibble(v[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return k;
}

std::optional<std::uint64_t> number(std::string_view v, std::uint64_t max) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

std::optional<bool> boolean(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An IP literal and a port: the device never resolves names.
bool isIPEndpoint(std::string_view v) {
  std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(v.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return false;
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  auto port = number(v.substr(colon + 1), 65535);
  return port && *port > 0 && isIP(host);
}

bool isCIDR(std::string_view v) {
  std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string ip(v.substr(0, slash));
  unsigned char buf[16];
  int bits = inet_pton(AF_INET, ip.c_str(), buf) == 1    ? 32
             : inet_pton(AF_INET6, ip.c_str(), buf) == 1 ? 128
                                                         : 0;
  auto len = number(v.substr(slash + 1), 128);
  return bits > 0 && len && *len <= static_cast<std::uint64_t>(bits);
}

}  // namespace

util::Result<void> awgApplyUAPISet(awgDeviceConfig& out, std::string_view text) {
  awgDeviceConfig cfg = out;
  awgDevicePeer* peer = nullptr;
  bool peerIsNew = false, updateOnly = false, removePeer = false;
  auto finishPeer = [&] {
    if (!peer) return;
    if (removePeer || (updateOnly && peerIsNew)) {
      auto at = cfg.peers.begin() + (peer - cfg.peers.data());
      cfg.peers.erase(at);
    }
    peer = nullptr;
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return util::fail("awg: UAPI line without '='");
    std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);

    if (key == "public_key") {
      finishPeer();
      auto k = hexKey(v);
      if (!k) return util::fail(invalid(key, "not 64 lower-case hex digits"));
      auto it = std::find_if(cfg.peers.begin(), cfg.peers.end(),
                             [&](const awgDevicePeer& p) { return p.publicKey == *k; });
      peerIsNew = it == cfg.peers.end();
      if (peerIsNew) {
        cfg.peers.push_back(awgDevicePeer{});
        cfg.peers.back().publicKey = *k;
        peer = &cfg.peers.back();
      } else {
        peer = &*it;
      }
      updateOnly = removePeer = false;
      continue;
    }
    if (peer) {
      if (key == "update_only") {
        auto b = boolean(v);
        if (!b) return util::fail(invalid(key, "not true or false"));
        updateOnly = *b;
      } else if (key == "remove") {
        auto b = boolean(v);
        if (!b) return util::fail(invalid(key, "not true or false"));
        removePeer = *b;
      } else if (key == "preshared_key") {
        auto k = hexKey(v);
        if (!k) return util::fail(invalid(key, "not 64 lower-case hex digits"));
        peer->presharedKey = *k;
      } else if (key == "endpoint") {
        if (!isIPEndpoint(v)) return util::fail(invalid(key, "not an IP literal and a port"));
        peer->endpoint = std::string(v);
      } else if (key == "persistent_keepalive_interval") {
        auto n = number(v, 65535);
        if (!n) return util::fail(invalid(key, "not a number of seconds (0-65535)"));
        peer->persistentKeepalive = static_cast<std::uint32_t>(*n);
      } else if (key == "replace_allowed_ips") {
        auto b = boolean(v);
        if (!b) return util::fail(invalid(key, "not true or false"));
        if (*b) peer->allowedIPs.clear();
      } else if (key == "allowed_ip") {
        if (!isCIDR(v)) return util::fail(invalid(key, "not an IP prefix"));
        peer->allowedIPs.emplace_back(v);
      } else if (key == "protocol_version") {
        if (v != "1") return util::fail(invalid(key, "only version 1 exists"));
      } else {
        return util::fail("awg: unknown UAPI peer key \"" + std::string(key) + "\"");
      }
      continue;
    }
    auto& o = cfg.obfuscation;
    if (key == "private_key") {
      auto k = hexKey(v);
      if (!k) return util::fail(invalid(key, "not 64 lower-case hex digits"));
      cfg.privateKey = *k;
    } else if (key == "listen_port") {
      auto n = number(v, 65535);
      if (!n) return util::fail(invalid(key, "not a port"));
      cfg.listenPort = static_cast<std::uint16_t>(*n);
    } else if (key == "fwmark") {
      auto n = number(v, UINT32_MAX);
      if (!n) return util::fail(invalid(key, "not a 32-bit number"));
      cfg.fwmark = static_cast<std::uint32_t>(*n);
    } else if (key == "replace_peers") {
      auto b = boolean(v);
      if (!b) return util::fail(invalid(key, "not true or false"));
      if (*b) cfg.peers.clear();
    } else if (key == "jc" || key == "jmin" || key == "jmax") {
      auto n = number(v, key == "jc" ? 128 : 65535);
      if (!n) return util::fail(invalid(key, key == "jc" ? "not 0-128" : "not 0-65535"));
      (key == "jc" ? o.jc : key == "jmin" ? o.jmin : o.jmax) = static_cast<std::uint32_t>(*n);
    } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
      auto n = number(v, 65535);
      if (!n) return util::fail(invalid(key, "not 0-65535"));
      o.pad[static_cast<std::size_t>(key[1] - '1')] = static_cast<std::uint32_t>(*n);
    } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      auto r = awgParseHeaderRange(v);
      if (!r) return util::fail(invalid(key, r.error().message()));
      o.headers[static_cast<std::size_t>(key[1] - '1')] = *r;
    } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      auto s = awgParseSignature(v);
      if (!s) return util::fail(invalid(key, s.error().message()));
      o.signatures[static_cast<std::size_t>(key[1] - '1')] = std::move(*s);
    } else if (key == "rekey_after_time" || key == "rekey_timeout" || key == "reject_after_time" ||
               key == "keepalive_timeout" || key == "max_handshake_attempts") {
      auto n = number(v, 86400);
      if (!n) return util::fail(invalid(key, "not a number (0-86400)"));
      cfg.timing[std::string(key)] = static_cast<std::uint32_t>(*n);
    } else if (key == "header_protection_key" || key == "content_padding_addition" ||
               key == "random_trailers" || key == "disable_cookies") {
      // Refused rather than ignored: a peer that uses them would never understand this device.
      return util::fail("awg: UAPI key \"" + std::string(key) +
                        "\" is not supported by this build");
    } else {
      return util::fail("awg: unknown UAPI key \"" + std::string(key) + "\"");
    }
  }
  finishPeer();
  if (auto ok = awgCheckObfuscation(cfg.obfuscation); !ok) return util::fail(ok.error());
  out = std::move(cfg);
  return {};
}

util::Result<awgSessionSettings> awgSessionSettingsFor(const awgDeviceConfig& cfg, std::size_t i) {
  if (!cfg.privateKey) return util::fail("awg: the device has no private key");
  if (i >= cfg.peers.size()) return util::fail("awg: the device has no such peer");
  awgSessionSettings s;
  s.privateKey = *cfg.privateKey;
  s.peerPublicKey = cfg.peers[i].publicKey;
  s.presharedKey = cfg.peers[i].presharedKey;
  s.obfuscation = cfg.obfuscation;
  return s;
}

}  // namespace engines::awg
