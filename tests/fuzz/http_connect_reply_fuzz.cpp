// The reply of an HTTP proxy to CONNECT, fed in pieces the way reads deliver it: the parser must
// not fault, must stay within its header bound, and a reply it accepts must describe bytes it was
// given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/http_connect/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proto::http_connect;
  std::span<const std::uint8_t> in(data, size);
  // The first byte picks the piece size, as a server's segments would.
  std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  // Each pass offers more bytes, up to all of them.
  for (std::size_t have = 0;; have = std::min(size, have + step)) {
    auto r = parseConnectReply(in.first(have));
    if (!r) break;
    if (*r) {
      const auto& reply = **r;
      if (reply.headerSize > have || reply.headerSize > kMaxReplyHeader) std::abort();
      if (reply.status < 100 || reply.status > 999 || reply.reason.size() > 64) std::abort();
      for (char c : reply.reason) {
        if (c < 0x20 || c >= 0x7f) std::abort();
      }
      break;
    }
    if (have >= kMaxReplyHeader) std::abort();
    if (have == size) break;
  }
  return 0;
}
