#include "proto/tls/client_hello_raw.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "util/base64url.h"

namespace proto::tls {

namespace {

using Bytes = std::vector<std::uint8_t>;

util::Error refused(const std::string& why) {
  return util::Error("tls: clientHelloRaw: " + why);
}

std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v & 0xffff);
  return buf;
}

bool grease(unsigned v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

util::Result<Bytes> decode(std::string_view text) {
  std::string t;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ':') t += c;
  if (t.empty()) return util::fail(refused("empty"));
  const bool hex = t.size() % 2 == 0 && std::all_of(t.begin(), t.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  if (hex) {
    Bytes out;
    for (std::size_t i = 0; i < t.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
    return out;
  }
  auto bin = util::base64StdDecode(t);
  if (!bin) bin = util::base64UrlDecode(t);
  if (!bin) return util::fail(refused("neither hex nor base64"));
  return Bytes(bin->begin(), bin->end());
}

// Bounds-checked reads over the hello.
struct Reader {
  const Bytes* b;
  std::size_t at = 0;
  std::size_t end = 0;
  bool ok = true;
  unsigned u8() {
    if (at + 1 > end) return ok = false, 0;
    return (*b)[at++];
  }
  unsigned u16() {
    if (at + 2 > end) return ok = false, 0;
    unsigned v = ((*b)[at] << 8) | (*b)[at + 1];
    at += 2;
    return v;
  }
  unsigned u24() {
    if (at + 3 > end) return ok = false, 0;
    unsigned v = ((*b)[at] << 16) | ((*b)[at + 1] << 8) | (*b)[at + 2];
    at += 3;
    return v;
  }
  // A sub-range of `n` bytes; the reader moves past it. A length past the end marks both readers
  // failed, and neither ever reaches beyond the parent's end.
  Reader sub(std::size_t n) {
    const bool fits = ok && at + n <= end;
    Reader r{b, at, fits ? at + n : end, fits};
    if (!fits) ok = false;
    at = fits ? at + n : end;
    return r;
  }
  bool done() const { return at >= end; }
};

// The extensions OpenSSL 3 sends, in the order it sends them. Those it always sends (server name,
// versions, key share and the like) it sends whether the hello had them or not.
struct KnownExt {
  unsigned type;
  const char* name;
};
constexpr KnownExt kOpenSslOrder[] = {
    {0xff01, "renegotiation_info"},
    {0, "server_name"},
    {11, "ec_point_formats"},
    {10, "supported_groups"},
    {35, "session_ticket"},
    {5, "status_request"},
    {16, "application_layer_protocol_negotiation"},
    {22, "encrypt_then_mac"},
    {18, "signed_certificate_timestamp"},
    {23, "extended_master_secret"},
    {13, "signature_algorithms"},
    {43, "supported_versions"},
    {45, "psk_key_exchange_modes"},
    {51, "key_share"},
    {21, "padding"},
    {41, "pre_shared_key"},
};

int orderOf(unsigned type) {
  for (std::size_t i = 0; i < std::size(kOpenSslOrder); ++i)
    if (kOpenSslOrder[i].type == type) return static_cast<int>(i);
  return -1;
}

const std::map<unsigned, const char*>& groupNames() {
  static const std::map<unsigned, const char*> m = {{23, "P-256"},
                                                    {24, "P-384"},
                                                    {25, "P-521"},
                                                    {29, "X25519"},
                                                    {30, "X448"},
                                                    {256, "ffdhe2048"},
                                                    {257, "ffdhe3072"},
                                                    {258, "ffdhe4096"},
                                                    {259, "ffdhe6144"},
                                                    {260, "ffdhe8192"},
                                                    {0x11ec, "X25519MLKEM768"}};
  return m;
}

const std::map<unsigned, const char*>& sigalgNames() {
  static const std::map<unsigned, const char*> m = {
      {0x0403, "ecdsa_secp256r1_sha256"},
      {0x0503, "ecdsa_secp384r1_sha384"},
      {0x0603, "ecdsa_secp521r1_sha512"},
      {0x0807, "ed25519"},
      {0x0808, "ed448"},
      {0x081a, "ecdsa_brainpoolP256r1_sha256"},
      {0x081b, "ecdsa_brainpoolP384r1_sha384"},
      {0x081c, "ecdsa_brainpoolP512r1_sha512"},
      {0x0804, "rsa_pss_rsae_sha256"},
      {0x0805, "rsa_pss_rsae_sha384"},
      {0x0806, "rsa_pss_rsae_sha512"},
      {0x0809, "rsa_pss_pss_sha256"},
      {0x080a, "rsa_pss_pss_sha384"},
      {0x080b, "rsa_pss_pss_sha512"},
      {0x0401, "rsa_pkcs1_sha256"},
      {0x0501, "rsa_pkcs1_sha384"},
      {0x0601, "rsa_pkcs1_sha512"},
      {0x0303, "ECDSA+SHA224"},
      {0x0301, "RSA+SHA224"},
      {0x0302, "DSA+SHA224"},
      {0x0402, "DSA+SHA256"},
      {0x0502, "DSA+SHA384"},
      {0x0602, "DSA+SHA512"},
  };
  return m;
}

const std::map<unsigned, const char*>& tls13Suites() {
  static const std::map<unsigned, const char*> m = {
      {0x1301, "TLS_AES_128_GCM_SHA256"},       {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"}, {0x1304, "TLS_AES_128_CCM_SHA256"},
      {0x1305, "TLS_AES_128_CCM_8_SHA256"},
  };
  return m;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ":") + i;
  return out;
}

// TLS 1.2 suites by their code, as OpenSSL names them; empty when it does not know the suite.
std::string tls12Suite(unsigned code) {
  static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return {};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  if (!ssl) return {};
  const unsigned char bytes[2] = {static_cast<unsigned char>(code >> 8),
                                  static_cast<unsigned char>(code & 0xff)};
  const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes);
  return c ? SSL_CIPHER_get_name(c) : std::string();
}

}  // namespace

bool postQuantumAvailable() {
  static const bool available = [] {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    bool ok = ctx && SSL_CTX_set1_groups_list(ctx.get(), "X25519MLKEM768") == 1;
    ERR_clear_error();
    return ok;
  }();
  return available;
}

HelloProfile withoutPostQuantum(HelloProfile p) {
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at <= p.groups.size()) {
    auto end = p.groups.find(':', at);
    if (end == std::string::npos) end = p.groups.size();
    std::string g = p.groups.substr(at, end - at);
    if (!g.empty() && g.find("MLKEM") == std::string::npos) kept.push_back(g);
    at = end + 1;
  }
  p.groups = join(kept);
  return p;
}

util::Result<HelloProfile> helloFromRaw(std::string_view text) {
  auto decoded = decode(text);
  if (!decoded) return util::fail(decoded.error());
  const Bytes& b = *decoded;
  Reader top{&b, 0, b.size()};
  if (!b.empty() && b[0] == 0x16) {  // the record header
    top.u8();
    top.u16();
    top = top.sub(top.u16());
  }
  if (top.u8() != 1) return util::fail(refused("not a ClientHello"));
  Reader hello = top.sub(top.u24());
  hello.u16();            // legacy version
  hello.sub(32);          // random
  hello.sub(hello.u8());  // session id
  Reader suites = hello.sub(hello.u16());
  hello.sub(hello.u8());  // compression methods
  if (!hello.ok || !suites.ok) return util::fail(refused("not a ClientHello (truncated)"));

  HelloProfile p;
  p.name = "clientHelloRaw";
  p.statusRequest = false;
  std::vector<std::string> v13, v12;
  while (!suites.done()) {
    unsigned s = suites.u16();
    if (!suites.ok) return util::fail(refused("not a ClientHello (cipher suites)"));
    if (grease(s) || s == 0x00ff) continue;  // OpenSSL adds its own renegotiation SCSV
    if (auto it = tls13Suites().find(s); it != tls13Suites().end()) {
      v13.push_back(it->second);
      continue;
    }
    std::string name = tls12Suite(s);
    if (name.empty()) return util::fail(refused("cipher suite " + hex4(s) + " is not in OpenSSL"));
    v12.push_back(name);
  }
  if (v12.empty()) return util::fail(refused("it offers no TLS 1.2 cipher suite"));
  p.cipherSuites = join(v13);
  p.cipherList = join(v12);

  if (hello.done()) return util::fail(refused("it has no extensions"));
  Reader exts = hello.sub(hello.u16());
  int last = -1;
  std::string lastName;
  bool sawGroups = false, sawSigalgs = false;
  while (!exts.done()) {
    unsigned type = exts.u16();
    Reader data = exts.sub(exts.u16());
    if (!exts.ok) return util::fail(refused("not a ClientHello (extensions)"));
    if (grease(type)) continue;
    int order = orderOf(type);
    if (order < 0)
      return util::fail(refused("extension " + std::to_string(type) + " is not one OpenSSL sends"));
    if (order < last)
      return util::fail(refused(std::string("its extension order (") + kOpenSslOrder[order].name +
                                " after " + lastName + ") is not the order OpenSSL sends"));
    last = order;
    lastName = kOpenSslOrder[order].name;
    switch (type) {
      case 5:
        p.statusRequest = true;
        break;
      case 18:
        p.sct = true;
        break;
      case 21:
        p.padding = true;
        break;
      case 22:
        p.encryptThenMac = true;
        break;
      case 10: {
        sawGroups = true;
        Reader list = data.sub(data.u16());
        std::vector<std::string> groups;
        while (list.ok && !list.done()) {
          unsigned g = list.u16();
          if (grease(g)) continue;
          auto it = groupNames().find(g);
          if (it == groupNames().end())
            return util::fail(refused("group " + hex4(g) + " is not in OpenSSL"));
          // Sent only where this OpenSSL has it.
          if (g == 0x11ec && !postQuantumAvailable()) continue;
          groups.push_back(it->second);
        }
        if (!list.ok) return util::fail(refused("not a ClientHello (supported_groups)"));
        p.groups = join(groups);
        break;
      }
      case 13: {
        sawSigalgs = true;
        Reader list = data.sub(data.u16());
        std::vector<std::string> algs;
        while (list.ok && !list.done()) {
          unsigned a = list.u16();
          if (grease(a)) continue;
          auto it = sigalgNames().find(a);
          if (it == sigalgNames().end())
            return util::fail(refused("signature algorithm " + hex4(a) +
                                      " is not one OpenSSL 3 offers at its security level"));
          algs.push_back(it->second);
        }
        if (!list.ok) return util::fail(refused("not a ClientHello (signature_algorithms)"));
        p.sigalgs = join(algs);
        break;
      }
      case 16: {
        Reader list = data.sub(data.u16());
        while (list.ok && !list.done()) {
          Reader proto = list.sub(list.u8());
          if (!proto.ok) break;
          p.alpn.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(proto.at),
                              b.begin() + static_cast<std::ptrdiff_t>(proto.end));
        }
        if (!list.ok) return util::fail(refused("not a ClientHello (ALPN)"));
        break;
      }
      default:
        break;
    }
  }
  if (!sawGroups || p.groups.empty())
    return util::fail(refused("it names no group OpenSSL can offer"));
  if (!sawSigalgs || p.sigalgs.empty())
    return util::fail(refused("it names no signature algorithm"));
  return p;
}

}  // namespace proto::tls
