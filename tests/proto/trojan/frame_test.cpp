// Trojan's request and UDP frames: the bytes a server expects, and the frame parser on frames
// arriving whole, in pieces and broken.
#include <gtest/gtest.h>

#include "proto/test_peers.h"
#include "proto/trojan/frame.h"
#include "test_support.h"

namespace proto::trojan {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TrojanFrame, TheRequestCarriesThePasswordsHexSha224) {
  // SHA-224 of the empty string and of "abc" (FIPS 180-4's examples).
  EXPECT_EQ(passwordKey(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(passwordKey("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  Bytes out;
  appendRequest("k", kCmdConnect, testing_support::dest("example.com:443"), out);
  const Bytes want = {'k', '\r', '\n', 1,   3,   11,  'e', 'x',  'a',  'm', 'p',
                      'l', 'e',  '.',  'c', 'o', 'm', 1,   0xbb, '\r', '\n'};
  EXPECT_EQ(out, want);
}

TEST(TrojanFrame, FramesRoundTripWholeAndInPieces) {
  const std::string payload = testing_support::pseudoRandomText(3000);
  Bytes stream;
  const net::Destination to[] = {testing_support::dest("10.0.0.1:53", net::Network::kUdp),
                                 testing_support::dest("[2001:db8::1]:443", net::Network::kUdp),
                                 testing_support::dest("dns.example:853", net::Network::kUdp)};
  for (const auto& d : to) {
    appendUdpFrame(d,
                   std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                   stream);
  }
  std::size_t at = 0;
  for (const auto& d : to) {
    auto rest = std::span<const std::uint8_t>(stream).subspan(at);
    // Every cut short of the whole frame asks for more.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{100}}) {
      auto partial = parseUdpFrame(rest.first(n));
      ASSERT_TRUE(partial);
      EXPECT_FALSE(*partial);
    }
    auto frame = parseUdpFrame(rest);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_TRUE(*frame);
    EXPECT_EQ((*frame)->from, d);
    EXPECT_EQ((*frame)->payloadSize, payload.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()) + (*frame)->payloadOffset,
                          (*frame)->payloadSize),
              payload);
    at += (*frame)->size;
  }
  EXPECT_EQ(at, stream.size());
}

TEST(TrojanFrame, BrokenFramesEndTheStream) {
  EXPECT_EQ(parseUdpFrame(Bytes{9, 1, 2}).error().text(), "udp frame: unknown address type 9");
  EXPECT_EQ(parseUdpFrame(Bytes{1, 1, 2, 3, 4, 0, 53, 0, 2, 'x', 'y', 'a', 'b'}).error().text(),
            "udp frame without CRLF after its length");
  EXPECT_EQ(parseUdpFrame(Bytes{3, 0}).error().text(), "udp frame: empty domain name in address");
}

}  // namespace
}  // namespace proto::trojan
