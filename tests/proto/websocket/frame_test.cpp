// The websocket frame codec: the header rules a reader must enforce, headers written and read back
// at each length form, and the word-wide masking against the byte-by-byte definition.
#include <gtest/gtest.h>

#include <vector>

#include "proto/websocket/frame.h"

namespace proto::websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WebsocketFrame, HeaderRules) {
  struct Case {
    const char* name;
    Bytes in;
    HeaderParse want;
    std::uint64_t length = 0;
  };
  const Case cases[] = {
      {"empty", {}, HeaderParse::kNeedMore},
      {"one byte", {0x82}, HeaderParse::kNeedMore},
      {"binary, 5 bytes", {0x82, 0x05}, HeaderParse::kOk, 5},
      {"16-bit length cut", {0x82, 126, 0x01}, HeaderParse::kNeedMore},
      {"16-bit length", {0x82, 126, 0x01, 0x00}, HeaderParse::kOk, 256},
      {"16-bit length below 126", {0x82, 126, 0x00, 0x10}, HeaderParse::kBad},
      {"64-bit length", {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, HeaderParse::kOk, 65536},
      {"64-bit length that fits 16 bits",
       {0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
       HeaderParse::kBad},
      {"64-bit length, top bit", {0x82, 127, 0x80, 0, 0, 0, 0, 1, 0, 0}, HeaderParse::kBad},
      {"reserved bit", {0xc2, 0x01}, HeaderParse::kBad},
      {"reserved data opcode", {0x83, 0x00}, HeaderParse::kBad},
      {"reserved control opcode", {0x8b, 0x00}, HeaderParse::kBad},
      {"fragmented ping", {0x09, 0x00}, HeaderParse::kBad},
      {"ping of 126 bytes", {0x89, 126, 0x00, 0x7e}, HeaderParse::kBad},
      {"close, 2 bytes", {0x88, 0x02}, HeaderParse::kOk, 2},
      {"masked, key cut", {0x82, 0x85, 1, 2, 3}, HeaderParse::kNeedMore},
      {"masked", {0x82, 0x85, 1, 2, 3, 4}, HeaderParse::kOk, 5},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    std::string why;
    EXPECT_EQ(parseFrameHeader(c.in, h, why), c.want) << c.name << ": " << why;
    if (c.want == HeaderParse::kOk) {
      EXPECT_EQ(h.length, c.length) << c.name;
    }
    if (c.want == HeaderParse::kBad) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(WebsocketFrame, HeadersReadBackAtEveryLengthForm) {
  const std::uint8_t key[4] = {0xde, 0xad, 0xbe, 0xef};
  for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    for (bool masked : {false, true}) {
      std::uint8_t out[kMaxFrameHeader];
      std::size_t n = writeFrameHeader(out, true, kBinary, len, masked ? key : nullptr);
      FrameHeader h;
      std::string why;
      ASSERT_EQ(parseFrameHeader({out, n}, h, why), HeaderParse::kOk) << len << ": " << why;
      EXPECT_EQ(h.size, n);
      EXPECT_EQ(h.length, len);
      EXPECT_TRUE(h.fin);
      EXPECT_EQ(h.opcode, kBinary);
      EXPECT_EQ(h.masked, masked);
      if (masked) {
        EXPECT_EQ(Bytes(h.key, h.key + 4), Bytes(key, key + 4));
      }
      // One byte short of the header is never taken for a frame.
      EXPECT_EQ(parseFrameHeader({out, n - 1}, h, why), HeaderParse::kNeedMore) << len;
    }
  }
}

TEST(WebsocketFrame, MaskingMatchesTheByteByByteRule) {
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  Bytes src(70);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 1);
  for (std::size_t offset : {0u, 1u, 2u, 3u, 5u}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 63u, 70u}) {
      Bytes want(n), got(n, 0xff);
      for (std::size_t i = 0; i < n; ++i) want[i] = src[i] ^ key[(offset + i) % 4];
      maskCopy(got.data(), src.data(), n, key, offset);
      EXPECT_EQ(got, want) << "offset " << offset << ", " << n << " bytes";
      // In place, and masking twice gives the payload back.
      Bytes inPlace(src.begin(), src.begin() + static_cast<long>(n));
      maskCopy(inPlace.data(), inPlace.data(), n, key, offset);
      EXPECT_EQ(inPlace, want);
      maskCopy(inPlace.data(), inPlace.data(), n, key, offset);
      EXPECT_EQ(inPlace, Bytes(src.begin(), src.begin() + static_cast<long>(n)));
    }
  }
}

}  // namespace
}  // namespace proto::websocket
