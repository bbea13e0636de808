#include "core/config/awg/uapi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/config/awg/text.h"

namespace config::awg {

namespace {

bool isTyped(std::string_view key) {
  const auto& t = awgTypedUAPIKeys();
  return std::find(t.begin(), t.end(), key) != t.end();
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

void optionalInt(std::string& out, const char* key, const std::optional<std::int64_t>& v) {
  if (v) line(out, key, std::to_string(*v));
}

void trimmedText(std::string& out, const char* key, const std::string& v) {
  std::string_view t = awgTrim(v);
  if (!t.empty()) line(out, key, t);
}

std::string shortestDecimal(double d) {
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<long long>(d));
  }
  // The fewest significant digits that read back as the same double.
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

}  // namespace

std::string awgUAPIValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return std::string(awgTrim(v.get_ref<const std::string&>()));
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return shortestDecimal(v.get<double>());
    case Json::value_t::null:
      return {};
    default:
      return awgDump(v);
  }
}

util::Result<std::string> awgIPC(const awgConfig& c, std::optional<std::string_view> endpoint) {
  if (c.Peers.empty()) return util::fail("awg config has no peers");
  std::string out;
  auto priv = awgKeyHex(c.PrivateKey);
  if (!priv) return util::fail(util::Error::wrap("awg privateKey", priv.error()));
  line(out, "private_key", *priv);
  optionalInt(out, "jc", c.Jc);
  optionalInt(out, "jmin", c.Jmin);
  optionalInt(out, "jmax", c.Jmax);
  optionalInt(out, "s1", c.S1);
  optionalInt(out, "s2", c.S2);
  optionalInt(out, "s3", c.S3);
  optionalInt(out, "s4", c.S4);
  trimmedText(out, "h1", c.H1);
  trimmedText(out, "h2", c.H2);
  trimmedText(out, "h3", c.H3);
  trimmedText(out, "h4", c.H4);
  trimmedText(out, "i1", c.I1);
  trimmedText(out, "i2", c.I2);
  trimmedText(out, "i3", c.I3);
  trimmedText(out, "i4", c.I4);
  trimmedText(out, "i5", c.I5);
  if (!awgTrim(c.HeaderProtectionKey).empty()) {
    auto hp = awgKeyHex(c.HeaderProtectionKey);
    if (!hp) return util::fail(util::Error::wrap("awg headerProtectionKey", hp.error()));
    line(out, "header_protection_key", *hp);
  }
  trimmedText(out, "content_padding_addition", c.ContentPaddingAddition);
  trimmedText(out, "rekey_after_time", c.RekeyAfterTime);
  trimmedText(out, "rekey_timeout", c.RekeyTimeout);
  trimmedText(out, "reject_after_time", c.RejectAfterTime);
  trimmedText(out, "keepalive_timeout", c.KeepaliveTimeout);
  trimmedText(out, "max_handshake_attempts", c.MaxHandshakeAttempts);
  if (c.RandomTrailers) line(out, "random_trailers", *c.RandomTrailers ? "true" : "false");
  if (c.DisableCookies) line(out, "disable_cookies", *c.DisableCookies ? "true" : "false");
  for (std::size_t i = 0; i < c.Peers.size(); ++i) {
    const awgPeer& p = c.Peers[i];
    const std::string n = std::to_string(i);
    auto pub = awgKeyHex(p.PublicKey);
    if (!pub) return util::fail(util::Error::wrap("awg peer " + n + " publicKey", pub.error()));
    line(out, "public_key", *pub);
    if (!awgTrim(p.PresharedKey).empty()) {
      auto psk = awgKeyHex(p.PresharedKey);
      if (!psk) {
        return util::fail(util::Error::wrap("awg peer " + n + " presharedKey", psk.error()));
      }
      line(out, "preshared_key", *psk);
    }
    if (i == 0 && endpoint) {
      line(out, "endpoint", *endpoint);
    } else {
      trimmedText(out, "endpoint", p.Endpoint);
    }
    bool anyAllowed = false;
    for (const auto& a : p.AllowedIPs) {
      std::string_view t = awgTrim(a);
      if (t.empty()) continue;
      line(out, "allowed_ip", t);
      anyAllowed = true;
    }
    if (!anyAllowed) {
      line(out, "allowed_ip", "0.0.0.0/0");
      line(out, "allowed_ip", "::/0");
    }
    trimmedText(out, "persistent_keepalive_interval", p.PersistentKeepalive);
  }
  return out;
}

std::string awgExtraUAPI(const awgConfig& c) {
  std::string out;
  // std::map keeps the keys sorted.
  for (const auto& [k, v] : c.UAPI) {
    if (!isTyped(k)) line(out, k, awgUAPIValue(v));
  }
  for (const auto& p : c.Peers) {
    bool any = std::any_of(p.UAPI.begin(), p.UAPI.end(),
                           [](const auto& kv) { return !isTyped(kv.first); });
    if (!any) continue;
    auto pub = awgKeyHex(p.PublicKey);
    if (!pub) continue;  // validation refuses such a peer before any text is made
    line(out, "public_key", *pub);
    line(out, "update_only", "true");
    for (const auto& [k, v] : p.UAPI) {
      if (!isTyped(k)) line(out, k, awgUAPIValue(v));
    }
  }
  return out;
}

std::vector<std::string> awgShadowedUAPIKeys(const awgConfig& c) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.UAPI) {
    if (isTyped(k)) out.push_back("uapi." + k);
  }
  for (std::size_t i = 0; i < c.Peers.size(); ++i) {
    for (const auto& [k, v] : c.Peers[i].UAPI) {
      if (isTyped(k)) out.push_back("peers[" + std::to_string(i) + "].uapi." + k);
    }
  }
  return out;
}

void awgApplyExtraUAPI(const awgIPCSet& ipcSet, const awgConfig& c, const awgLogLine& log) {
  auto shadowed = awgShadowedUAPIKeys(c);
  if (!shadowed.empty()) {
    std::string list;
    for (const auto& k : shadowed) list += (list.empty() ? "" : ", ") + k;
    log("[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; set that field "
        "instead): " +
        list);
  }
  std::string text = awgExtraUAPI(c);
  if (text.empty()) return;
  auto r = ipcSet(text);
  if (!r) {
    log("[awg] passthrough `uapi` REJECTED by the core (" + r.error().text() +
        ") — the tunnel is up WITHOUT those keys; check the parameter name against this "
        "client's amneziawg version");
    return;
  }
  int applied = 0;
  std::string_view s = text;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view l = s.substr(0, nl);
    if (l.rfind("public_key=", 0) != 0 && l.rfind("update_only=", 0) != 0) ++applied;
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  }
  log("[awg] passthrough `uapi`: " + std::to_string(applied) + " key(s) applied verbatim");
}

}  // namespace config::awg
