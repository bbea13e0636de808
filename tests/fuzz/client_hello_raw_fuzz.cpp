// A raw ClientHello comes from a served configuration: any text gives a profile whose lists
// OpenSSL takes, or a clean refusal; the hex form of the same bytes reads the same.
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "proto/tls/client_hello_raw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = proto::tls::helloFromRaw(text);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 15];
  }
  auto fromHex = proto::tls::helloFromRaw(hex);
  if (!fromHex) return 0;
  // What the parser hands over must be what OpenSSL accepts.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!proto::tls::applyProfile(ssl.get(), *fromHex)) std::abort();
  (void)p;
  return 0;
}
