// Keys and a minimal valid configuration shared by the "awg" form's tests.
#pragma once

#include <string>

#include "core/config/awg/config.h"
#include "core/configyaml/config_node.h"

namespace config::awg::testing {

// Bytes 0..31, 32..63, 64..95 and 96..127 as Base64, with their hex.
inline constexpr const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kPrivHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr const char* kPub = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
inline constexpr const char* kPubHex =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
inline constexpr const char* kPsk = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
inline constexpr const char* kPskHex =
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
inline constexpr const char* kHpk = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";
inline constexpr const char* kHpkHex =
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f";

inline Json baseConfig() {
  return Json{{"privateKey", kPriv},
              {"address", {"10.8.0.2/32"}},
              {"peers", {{{"publicKey", kPub}, {"endpoint", "198.51.100.7:51820"}}}}};
}

// The base configuration with `patch` merged in (RFC 7396: null removes a key).
inline util::Result<awgConfig> parsePatched(const Json& patch) {
  Json doc = baseConfig();
  doc.merge_patch(patch);
  return parseAWGConfigJSON(doc.dump());
}

inline configyaml::ConfigNode yamlNode(const std::string& text) {
  auto n = configyaml::ParseConfigYAML(text);
  return n ? *n : configyaml::ConfigNode();
}

}  // namespace config::awg::testing
