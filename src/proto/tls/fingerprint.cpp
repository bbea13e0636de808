#include "proto/tls/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace proto::tls {

namespace {

// Signature algorithms as Chromium and Safari order them.
constexpr const char* kChromiumSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";

HelloProfile chrome() {
  HelloProfile p;
  p.name = "chrome";
  p.cipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  p.cipherList =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
      "AES256-SHA";
  p.groups = "X25519:P-256:P-384";
  p.sigalgs = kChromiumSigalgs;
  p.alpn = {"h2", "http/1.1"};
  p.sct = true;
  p.padding = true;
  return p;
}

HelloProfile firefox() {
  HelloProfile p;
  p.name = "firefox";
  p.cipherSuites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
  p.cipherList =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
      "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
  p.groups = "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072";
  p.sigalgs =
      "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
      "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";
  p.alpn = {"h2", "http/1.1"};
  return p;
}

HelloProfile safari() {
  HelloProfile p;
  p.name = "safari";
  p.cipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  p.cipherList =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
      "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA";
  p.groups = "X25519:P-256:P-384:P-521";
  p.sigalgs = kChromiumSigalgs;
  p.alpn = {"h2", "http/1.1"};
  p.sct = true;
  p.padding = true;
  return p;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    auto end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ":") + i;
  return out;
}

std::uint32_t openSslRandom() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0;
  return v;
}

template <class T>
void shuffle(std::vector<T>& v, const RandomSource& random) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[random() % i]);
}

// Chrome's pieces in a random order and selection: every suite and group still one a browser
// sends, so the hello is unusual but never broken. X25519 always stays, first or not.
HelloProfile randomized(const RandomSource& random) {
  HelloProfile base = chrome();
  HelloProfile p;
  p.name = "randomized";
  auto suites = split(base.cipherSuites);
  shuffle(suites, random);
  p.cipherSuites = join(suites);
  auto list = split(firefox().cipherList);  // the widest of the lists
  shuffle(list, random);
  list.resize(list.size() / 2 + random() % (list.size() / 2 + 1));
  p.cipherList = join(list);
  std::vector<std::string> groups = {"P-256", "P-384"};
  if (random() % 2) groups.push_back("P-521");
  shuffle(groups, random);
  groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(random() % (groups.size() + 1)),
                "X25519");
  p.groups = join(groups);
  p.sigalgs = base.sigalgs;
  p.alpn = random() % 2 ? std::vector<std::string>{"h2", "http/1.1"}
                        : std::vector<std::string>{"http/1.1"};
  p.sct = random() % 2 != 0;
  p.padding = random() % 2 != 0;
  return p;
}

}  // namespace

util::Result<std::optional<HelloProfile>> helloProfile(std::string_view name,
                                                       const RandomSource& random) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const RandomSource& rnd = random ? random : RandomSource(openSslRandom);
  if (n.empty()) return std::optional<HelloProfile>();
  if (n == "chrome" || n == "android" || n == "edge" || n == "360" || n == "qq") {
    auto p = chrome();
    p.name = n;
    return p;
  }
  if (n == "firefox") return firefox();
  if (n == "safari" || n == "ios") {
    auto p = safari();
    p.name = n;
    return p;
  }
  if (n == "random") {
    static const std::array<HelloProfile (*)(), 3> kNamed = {chrome, firefox, safari};
    return kNamed[rnd() % kNamed.size()]();
  }
  if (n == "randomized") return randomized(rnd);
  return util::fail("tls: unknown fingerprint");
}

util::Result<std::vector<std::uint8_t>> alpnWire(const std::vector<std::string>& protocols) {
  std::vector<std::uint8_t> out;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) return util::fail("tls: ALPN protocol of 1 to 255 bytes");
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

util::Result<void> applyProfile(SSL* ssl, const HelloProfile& p) {
  auto failed = [&](const char* what) {
    return util::fail("tls: fingerprint " + p.name + ": OpenSSL refused the " + what);
  };
  if (SSL_set_ciphersuites(ssl, p.cipherSuites.c_str()) != 1) return failed("TLS 1.3 suites");
  if (SSL_set_cipher_list(ssl, p.cipherList.c_str()) != 1) return failed("cipher list");
  if (SSL_set1_groups_list(ssl, p.groups.c_str()) != 1) return failed("groups");
  if (SSL_set1_sigalgs_list(ssl, p.sigalgs.c_str()) != 1) return failed("signature algorithms");
  if (!p.encryptThenMac) SSL_set_options(ssl, SSL_OP_NO_ENCRYPT_THEN_MAC);
  if (p.padding) SSL_set_options(ssl, SSL_OP_TLSEXT_PADDING);
  if (p.statusRequest) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  // Asked for, never required: a missing or unknown timestamp does not fail the handshake.
  if (p.sct && SSL_enable_ct(ssl, SSL_CT_VALIDATION_PERMISSIVE) != 1) return failed("SCT request");
  return {};
}

}  // namespace proto::tls
