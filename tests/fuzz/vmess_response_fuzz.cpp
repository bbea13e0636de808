// vmess replies come from the network: the sealed response header and the body chunks must turn
// any bytes into data or a clean error, never a read past the input or an endless loop.
//
// Input: byte 0 picks the security (bits 0-1) and whether the body is read as messages (bit 2);
// byte 1 the size of the pieces the body is fed in. The rest is offered to the response header
// opener and, from the same bytes, to a chunk opener under fixed keys.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/vmess/chunks.h"
#include "proto/vmess/header.h"

using namespace proto::vmess;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Security securities[] = {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone,
                                 Security::kZero};
  Security security = securities[data[0] & 3];
  bool messages = (data[0] & 4) != 0;
  std::size_t piece = std::size_t{data[1]} + 1;
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  Key16 key{}, iv{};
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    iv[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  if (auto h = openResponseHeader(rest, key, iv, 0x42); h && *h > rest.size()) std::abort();

  auto opener = ChunkOpener::make(security, key, iv);
  if (!opener) std::abort();
  std::vector<std::uint8_t> buf(4096);
  std::size_t out = 0;
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    auto fed = opener->feed(rest.subspan(at, std::min(piece, rest.size() - at)));
    while (messages ? opener->hasMessage() : opener->available() > 0) {
      out += opener->take(buf, messages);
    }
    if (!fed) break;
  }
  if (out > rest.size()) std::abort();
  return 0;
}
