// A test CA and a server certificate it signs, made fresh by each test with OpenSSL, so TLS tests
// run with verification on and nothing stored.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

struct CertPair {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Vorlane Test CA") : key_(newKey()) {
    cert_.reset(X509_new());
    setup(cert_.get(), name, name, 1);
    add(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_set_pubkey(cert_.get(), key_.get());
    if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
  }

  std::string pem() const { return certPem(cert_.get()); }

  // A server certificate for `san` ("DNS:localhost,IP:127.0.0.1").
  CertPair issue(const std::string& san) const {
    auto key = newKey();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    setup(cert.get(), "test server", caName(), 2);
    add(cert_.get(), cert.get(), NID_subject_alt_name, san.c_str());
    add(cert_.get(), cert.get(), NID_ext_key_usage, "serverAuth");
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {certPem(cert.get()), drain(bio.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  static Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  std::string caName() const {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert_.get()), NID_commonName, buf, sizeof buf);
    return buf;
  }

  static void setup(X509* c, const std::string& subject, const std::string& issuer, long serial) {
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1, 0);
  }

  static void add(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  static std::string certPem(X509* c) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), c);
    return drain(bio.get());
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_{nullptr, X509_free};
};

}  // namespace testing_support
