/*
 * Turns a Shadowsocks configuration, given as a map or a link, into one ShadowsocksConfig with
 * endpoint, cipher, secret and prefix. Maps come in two key layouts. A link is parsed once as a
 * URL and tried first as SIP002, where only the user info may be base64, then as the legacy form,
 * where cipher, secret and address are packed together into a base64 host. Failures come back as
 * results that carry a reason.
 */
#include "core/config/shadowsocks_config.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/configyaml/map_to_any.h"
#include "util/base64url.h"
#include "util/fnv.h"

namespace config {

namespace urls = boost::urls;

namespace {

// The returned view points into text and owns nothing, so text must outlive it.
util::Result<urls::url_view> parseUrl(std::string_view text) {
  auto u = urls::parse_uri_reference(text);
  if (!u) return util::fail("string config is not a valid URL");
  return *u;
}

// The value of the first `prefix` query key, percent-decoded.
std::string prefixOf(const urls::url_view& u) {
  for (auto p : u.params()) {
    if (p.key == "prefix") return std::string(p.value);
  }
  return "";
}

std::string hostAndPort(const urls::url_view& u) {
  return std::string(u.encoded_host_and_port());
}

util::Result<std::pair<std::string, std::string>> splitCipherInfo(std::string_view info) {
  // The first colon splits, so a secret may hold more of them: "aes-256-gcm:a:b" gives the secret
  // "a:b".
  auto colon = info.find(':');
  if (colon == std::string_view::npos) return util::fail("invalid cipher info: no ':' separator");
  return std::pair{std::string(info.substr(0, colon)), std::string(info.substr(colon + 1))};
}

util::Result<ShadowsocksConfig> fromSIP002(const urls::url_view& u) {
  if (u.encoded_host().empty()) return util::fail("host not specified");
  // user() and password() undo percent-encoding, so padding written as %3D reaches the decoders as
  // "=".
  std::string userInfo = u.user();
  if (u.has_password()) userInfo += ":" + u.password();
  ShadowsocksConfig c;
  auto decoded = util::base64UrlDecode(userInfo);
  // The URL-safe alphabet is tried first, the standard one with '+' and '/' second. A plain
  // cipher:secret pair holds ':', which is in neither alphabet, and so belongs to the else branch.
  if (!decoded) decoded = util::base64StdDecode(userInfo);
  if (decoded) {
    auto parts = splitCipherInfo(*decoded);
    if (!parts) return util::fail(parts.error());
    c.cipher = parts->first;
    c.secret = parts->second;
  } else {
    if (!u.has_password()) return util::fail("invalid cipher info: no secret");
    c.cipher = u.user();
    c.secret = u.password();
  }
  c.endpoint = ConfigNode::text(hostAndPort(u));
  c.prefix = prefixOf(u);
  return c;
}

util::Result<ShadowsocksConfig> fromLegacy(std::string_view text, const urls::url_view& u) {
  if (u.encoded_host().empty()) return util::fail("host not specified");
  auto decoded = util::base64UrlDecode(std::string(u.encoded_host()));
  if (!decoded) {
    // The base64 host of this form holds the password: name the key by a fingerprint only.
    char fp[17];
    // fp holds 16 hex digits and the terminator; the message shows the first 8.
    std::snprintf(fp, sizeof fp, "%016llx", static_cast<unsigned long long>(util::fnv1a64(text)));
    return util::fail(util::Error::wrap("failed to decode host string [" + std::string(u.scheme()) +
                                            "://…#" + std::string(fp, 8) + "]",
                                        decoded.error()));
  }
  // The last '@' is the divider, since a secret may contain one: in "aes-256-gcm:p@ss@host:8388"
  // the secret is "p@ss" and the address "host:8388".
  auto at = decoded->rfind('@');
  if (at == std::string::npos) return util::fail("invalid user info");
  auto parts = splitCipherInfo(std::string_view(*decoded).substr(0, at));
  if (!parts) return util::fail(parts.error());
  std::string scheme(u.scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The address part is parsed as a URL of its own, so a prefix query is read from the decoded
  // text, not from the outer link.
  std::string rebuilt = scheme + "://" + decoded->substr(at + 1);
  if (u.has_fragment()) rebuilt += "#" + std::string(u.encoded_fragment());
  auto again = urls::parse_uri_reference(rebuilt);
  if (!again) {
    return util::fail(
        util::Error::wrap("failed to parse config part", util::Error(again.error().message())));
  }
  ShadowsocksConfig c;
  c.cipher = parts->first;
  c.secret = parts->second;
  c.endpoint = ConfigNode::text(hostAndPort(*again));
  c.prefix = prefixOf(*again);
  return c;
}

}  // namespace

util::Result<ShadowsocksConfig> parseShadowsocksSIP002URL(std::string_view text) {
  auto u = parseUrl(text);
  if (!u) return util::fail(u.error());
  return fromSIP002(*u);
}

util::Result<ShadowsocksConfig> parseShadowsocksLegacyBase64URL(std::string_view text) {
  auto u = parseUrl(text);
  if (!u) return util::fail(u.error());
  return fromLegacy(text, *u);
}

util::Result<ShadowsocksConfig> parseShadowsocksConfig(const ConfigNode& node) {
  if (node.isMap()) {
    ShadowsocksConfig c;
    // endpoint is looked for first, so a map holding both endpoint and server is read in this
    // layout.
    if (node.find("endpoint")) {
      auto r = configyaml::MapToAny(node, {configyaml::nodeField("endpoint", &c.endpoint),
                                           configyaml::textField("cipher", &c.cipher),
                                           configyaml::textField("secret", &c.secret),
                                           configyaml::textField("prefix", &c.prefix)});
      if (!r) return util::fail(r.error());
      return c;
    }
    if (node.find("server")) {
      std::string server;
      std::uint16_t port = 0;
      auto r = configyaml::MapToAny(
          node,
          {configyaml::textField("server", &server), configyaml::uint16Field("server_port", &port),
           configyaml::textField("method", &c.cipher), configyaml::textField("password", &c.secret),
           configyaml::textField("prefix", &c.prefix)});
      if (!r) return util::fail(r.error());
      // A colon in server is taken as an IPv6 address, which needs brackets to keep its colons
      // apart from the port: "::1" with port 8388 gives "[::1]:8388".
      std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
      c.endpoint = ConfigNode::text(host + ":" + std::to_string(port));
      return c;
    }
    return util::fail("shadowsocks config missing endpoint");
  }
  if (const auto* text = node.asText()) {
    auto u = parseUrl(*text);
    if (!u) return util::fail(u.error());
    // A legacy link has no user info, so this attempt fails on it and the fallback gets its turn.
    auto sip = fromSIP002(*u);
    if (sip) return sip;
    // The legacy form is only a fallback: when it fails too, the SIP002 reason is the useful one.
    auto legacy = fromLegacy(*text, *u);
    if (legacy) return legacy;
    return sip;
  }
  return util::fail("invalid shadowsocks config type " + node.typeName());
}

}  // namespace config
