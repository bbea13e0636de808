#include "proto/tls/pins.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "util/base64url.h"

namespace proto::tls {

namespace {

std::optional<Sha256> decodeHex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256 out{};
  for (std::size_t i = 0; i < 64; ++i) {
    char c = text[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

std::optional<Sha256> decodePin(std::string_view text) {
  if (auto hex = decodeHex(text)) return hex;
  // Both base64 alphabets, padded or not.
  std::string url(text);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  auto raw = util::base64UrlDecode(url);
  if (!raw || raw->size() != 32) return std::nullopt;
  Sha256 out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

util::Result<std::vector<Sha256>> decodeAll(const std::vector<std::string>& texts,
                                            std::string_view kind) {
  std::vector<Sha256> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto pin = decodePin(texts[i]);
    if (!pin) {
      return util::fail("tls: pinned " + std::string(kind) + " " + std::to_string(i + 1) +
                        " is not a SHA-256 in base64 or hex");
    }
    out.push_back(*pin);
  }
  return out;
}

Sha256 sha256(const unsigned char* data, std::size_t size) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A DER encoding's hash; nullopt when the object does not encode.
template <class T, class Encode>
std::optional<Sha256> derHash(T* object, Encode encode) {
  unsigned char* der = nullptr;
  int n = encode(object, &der);
  if (n <= 0) return std::nullopt;
  Sha256 h = sha256(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return h;
}

bool contains(const std::vector<Sha256>& set, const Sha256& h) {
  return std::find(set.begin(), set.end(), h) != set.end();
}

}  // namespace

util::Result<Pins> parsePins(const std::vector<std::string>& certificates,
                             const std::vector<std::string>& publicKeys) {
  auto certs = decodeAll(certificates, "certificate hash");
  if (!certs) return util::fail(certs.error());
  auto keys = decodeAll(publicKeys, "public key hash");
  if (!keys) return util::fail(keys.error());
  return Pins{std::move(*certs), std::move(*keys)};
}

bool pinsMatch(SSL* ssl, const Pins& pins) {
  // On a client the chain starts with the peer's own certificate.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return false;
  std::optional<Sha256> folded;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    auto certHash = derHash(cert, [](X509* c, unsigned char** out) { return i2d_X509(c, out); });
    if (!certHash) return false;
    if (contains(pins.certificates, *certHash)) return true;
    if (!folded) {
      folded = certHash;
    } else {
      std::array<std::uint8_t, 64> both{};
      std::copy(folded->begin(), folded->end(), both.begin());
      std::copy(certHash->begin(), certHash->end(), both.begin() + 32);
      folded = sha256(both.data(), both.size());
    }
    auto keyHash = derHash(X509_get0_pubkey(cert),
                           [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
    if (keyHash && contains(pins.publicKeys, *keyHash)) return true;
  }
  return folded && contains(pins.certificates, *folded);
}

}  // namespace proto::tls
