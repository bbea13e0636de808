#include "proto/websocket/frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace proto::websocket {

HeaderParse parseFrameHeader(std::span<const std::uint8_t> in, FrameHeader& h, std::string& why) {
  if (in.size() < 2) return HeaderParse::kNeedMore;
  const std::uint8_t b0 = in[0], b1 = in[1];
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  if ((b0 & 0x70) != 0) {
    why = "reserved bits set";  // no extension was agreed
    return HeaderParse::kBad;
  }
  const bool control = (h.opcode & 0x08) != 0;
  if (!(h.opcode <= kBinary || (h.opcode >= kClose && h.opcode <= kPong))) {
    why = "reserved opcode " + std::to_string(h.opcode);
    return HeaderParse::kBad;
  }
  std::size_t size = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) {
    size += 2;
  } else if (len == 127) {
    size += 8;
  }
  if (h.masked) size += 4;
  if (in.size() < size) return HeaderParse::kNeedMore;
  if (len == 126) {
    len = (std::uint64_t{in[2]} << 8) | in[3];
    if (len < 126) {
      why = "length not in its shortest form";
      return HeaderParse::kBad;
    }
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | in[2 + i];
    if ((len >> 63) != 0) {
      why = "length with the top bit set";
      return HeaderParse::kBad;
    }
    if (len <= 0xffff) {
      why = "length not in its shortest form";
      return HeaderParse::kBad;
    }
  }
  if (control && (!h.fin || len > kMaxControlPayload)) {
    why = "fragmented or oversized control frame";
    return HeaderParse::kBad;
  }
  if (h.masked) std::memcpy(h.key, in.data() + size - 4, 4);
  h.length = len;
  h.size = size;
  return HeaderParse::kOk;
}

std::size_t writeFrameHeader(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                             const std::uint8_t* key) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const std::uint8_t mask = key != nullptr ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(mask | length);
  } else if (length <= 0xffff) {
    out[n++] = mask | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = mask | 127;
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  if (key != nullptr) {
    std::memcpy(out + n, key, 4);
    n += 4;
  }
  return n;
}

void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
              std::size_t offset) {
  // The key rotated to where the payload starts, repeated to a word.
  std::uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + static_cast<std::size_t>(i)) % 4];
  std::uint64_t k;
  std::memcpy(&k, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i % 8];
}

std::string acceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace proto::websocket
