// Host-and-port texts and base64url come from configurations and peers: neither parser may fault
// on any input, and what they accept must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/stream.h"
#include "util/base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto hp = net::splitHostPort(in)) {
    auto again = net::splitHostPort(net::joinHostPort(hp->first, hp->second));
    if (!again || again->first != hp->first || again->second != hp->second) std::abort();
  }
  if (auto decoded = util::base64UrlDecode(in)) {
    auto again = util::base64UrlDecode(util::base64UrlEncode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
