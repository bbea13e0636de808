// Mux.Cool frames come from the server: the parser must turn any bytes into frames that lie inside
// what it was given, or a clean error, whatever pieces they arrive in.
//
// Input: byte 0 is the size of the pieces; the rest is the carrier's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/mux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = std::size_t{data[0]} * 37 + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  proto::mux::FrameParser parser;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    std::size_t n = std::min(piece, rest.size() - at);
    auto room = parser.prepare(n);
    std::copy_n(rest.begin() + static_cast<long>(at), n, room.begin());
    parser.commit(n);
    for (;;) {
      auto f = parser.next();
      if (!f) return 0;
      if (!*f) break;
      taken += (*f)->data.size();
      if (taken > rest.size()) std::abort();
    }
  }
  return 0;
}
