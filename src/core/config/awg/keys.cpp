// Key tables of the form and the 32-byte keys it carries.
#include <sodium.h>

#include "core/config/awg/config.h"
#include "core/config/awg/text.h"

namespace config::awg {

const std::vector<std::string>& awgTopLevelKeys() {
  static const std::vector<std::string> keys = {"privateKey",
                                                "private_key",
                                                "address",
                                                "dns",
                                                "mtu",
                                                "jc",
                                                "jmin",
                                                "jmax",
                                                "s1",
                                                "s2",
                                                "s3",
                                                "s4",
                                                "h1",
                                                "h2",
                                                "h3",
                                                "h4",
                                                "i1",
                                                "i2",
                                                "i3",
                                                "i4",
                                                "i5",
                                                "headerProtectionKey",
                                                "header_protection_key",
                                                "contentPaddingAddition",
                                                "content_padding_addition",
                                                "rekeyAfterTime",
                                                "rekey_after_time",
                                                "rekeyTimeout",
                                                "rekey_timeout",
                                                "rejectAfterTime",
                                                "reject_after_time",
                                                "keepaliveTimeout",
                                                "keepalive_timeout",
                                                "maxHandshakeAttempts",
                                                "max_handshake_attempts",
                                                "randomTrailers",
                                                "random_trailers",
                                                "disableCookies",
                                                "disable_cookies",
                                                "uapi",
                                                "peers"};
  return keys;
}

const std::vector<std::string>& awgTransportKeys() {
  static const std::vector<std::string> keys = {
      "$type",          "config",  "location",  "blockUDP", "blockQUIC", "bittorrentDirect",
      "clientHelloRaw", "allowPQ", "disablePQ", "spread",   "exitIP"};
  return keys;
}

const std::vector<std::string>& awgPeerKeys() {
  static const std::vector<std::string> keys = {"publicKey",  "presharedKey",        "endpoint",
                                                "allowedIps", "persistentKeepalive", "uapi"};
  return keys;
}

const std::vector<std::pair<std::string, std::string>>& awgAliases() {
  static const std::vector<std::pair<std::string, std::string>> aliases = {
      {"private_key", "privateKey"},
      {"header_protection_key", "headerProtectionKey"},
      {"content_padding_addition", "contentPaddingAddition"},
      {"rekey_after_time", "rekeyAfterTime"},
      {"rekey_timeout", "rekeyTimeout"},
      {"reject_after_time", "rejectAfterTime"},
      {"keepalive_timeout", "keepaliveTimeout"},
      {"max_handshake_attempts", "maxHandshakeAttempts"},
      {"random_trailers", "randomTrailers"},
      {"disable_cookies", "disableCookies"},
      {"public_key", "publicKey"},
      {"preshared_key", "presharedKey"},
      {"allowed_ips", "allowedIps"},
      {"persistent_keepalive_interval", "persistentKeepalive"},
      {"persistent_keepalive", "persistentKeepalive"},
  };
  return aliases;
}

const std::vector<std::string>& awgTypedUAPIKeys() {
  static const std::vector<std::string> keys = {"private_key",
                                                "listen_port",
                                                "fwmark",
                                                "replace_peers",
                                                "jc",
                                                "jmin",
                                                "jmax",
                                                "s1",
                                                "s2",
                                                "s3",
                                                "s4",
                                                "h1",
                                                "h2",
                                                "h3",
                                                "h4",
                                                "i1",
                                                "i2",
                                                "i3",
                                                "i4",
                                                "i5",
                                                "header_protection_key",
                                                "content_padding_addition",
                                                "rekey_after_time",
                                                "rekey_timeout",
                                                "reject_after_time",
                                                "keepalive_timeout",
                                                "max_handshake_attempts",
                                                "random_trailers",
                                                "disable_cookies",
                                                "public_key",
                                                "preshared_key",
                                                "endpoint",
                                                "allowed_ip",
                                                "replace_allowed_ips",
                                                "persistent_keepalive_interval",
                                                "update_only",
                                                "remove",
                                                "protocol_version"};
  return keys;
}

util::Result<std::array<std::uint8_t, 32>> awgKeyBytes(std::string_view key) {
  static const util::Error bad("not a 32-byte key in base64 or hex");
  std::string_view k = awgTrim(key);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  const char* end = nullptr;
  if (k.size() == 64) {
    if (sodium_hex2bin(out.data(), out.size(), k.data(), k.size(), nullptr, &len, &end) == 0 &&
        len == 32 && end == k.data() + k.size()) {
      return out;
    }
    return util::fail(bad);
  }
  // Standard Base64 of 32 bytes is 44 characters with one '=' of padding.
  if (k.size() != 44) return util::fail(bad);
  if (sodium_base642bin(out.data(), out.size(), k.data(), k.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) == 0 &&
      len == 32 && end == k.data() + k.size()) {
    return out;
  }
  return util::fail(bad);
}

util::Result<std::string> awgKeyHex(std::string_view key) {
  auto bytes = awgKeyBytes(key);
  if (!bytes) return util::fail(bytes.error());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes->data(), bytes->size());
  return std::string(hex, 64);
}

}  // namespace config::awg
