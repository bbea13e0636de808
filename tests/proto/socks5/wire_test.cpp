// The socks5 parsers against what a server may send: every well-formed reply and datagram header
// of each address type, and replies broken in each way that must fail rather than misread.
#include <gtest/gtest.h>

#include "proto/socks5/address.h"
#include "proto/socks5/wire.h"
#include "test_support.h"

namespace proto::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Socks5Wire, RepliesOfEveryAddressTypeParseToTheirBoundAddress) {
  Bytes v6(16, 0);
  v6[15] = 1;
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 7;
  struct Case {
    Bytes address;  // type, address and port
    std::string bound;
  };
  const Case cases[] = {
      {{1, 127, 0, 0, 1, 0x1f, 0x90}, "127.0.0.1:8080"},
      {cat(cat({4}, v6), {0, 53}), "[::1]:53"},
      {cat(cat({4}, mapped), {0, 80}), "10.0.0.7:80"},  // IPv4-mapped comes back as IPv4
      {{3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 1, 0}, "localhost:256"},
  };
  for (const Case& c : cases) {
    Bytes reply = cat({5, 0, 0}, c.address);
    auto size = replySize(std::span(reply).first(kReplyHead));
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, reply.size());
    auto parsed = parseReply(reply);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->code, 0);
    EXPECT_EQ(parsed->bound.hostPort(), c.bound);
    // The same address leads a datagram.
    Bytes datagram = cat(cat({0, 0, 0}, c.address), {'x', 'y'});
    auto header = parseDatagramHeader(datagram);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->from.hostPort(), c.bound);
    EXPECT_EQ(header->from.network, net::Network::kUdp);
    EXPECT_EQ(header->size, datagram.size() - 2);
  }
}

TEST(Socks5Wire, MalformedRepliesFailWithoutReadingPastThem) {
  struct Case {
    Bytes reply;
    std::string error;
  };
  const Case cases[] = {
      {{4, 0, 0, 1, 0}, "reply of version 4, not 5"},
      {{5, 0, 1, 1, 0}, "reply with a reserved byte that is not zero"},
      {{5, 0, 0, 2, 0}, "reply: unknown address type 2"},
      {{5, 0, 0, 3, 0}, "reply: empty domain name in address"},
      {{5, 0, 0, 1}, "short reply"},
  };
  for (const Case& c : cases) {
    auto size = replySize(c.reply);
    ASSERT_FALSE(size) << c.error;
    EXPECT_EQ(size.error().text(), c.error);
  }
  // A name that is not a host name, and a reply cut short.
  Bytes slash = {5, 0, 0, 3, 3, 'a', '/', 'b', 0, 1};
  EXPECT_EQ(parseReply(slash).error().text(), "reply: domain name in address is not a host name");
  Bytes cut = {5, 0, 0, 1, 127, 0, 0, 1, 0};
  EXPECT_FALSE(parseReply(cut));
}

TEST(Socks5Wire, MethodChoiceAndAuthenticationStatus) {
  EXPECT_EQ(parseMethodChoice(Bytes{5, 0}, false).value(), kMethodNone);
  EXPECT_EQ(parseMethodChoice(Bytes{5, 2}, true).value(), kMethodPassword);
  EXPECT_EQ(parseMethodChoice(Bytes{5, 2}, false).error().text(),
            "server chose method 2, which was not offered");
  EXPECT_EQ(parseMethodChoice(Bytes{5, 0xff}, false).error().text(),
            "server requires authentication");
  EXPECT_EQ(parseMethodChoice(Bytes{4, 0}, false).error().text(), "server speaks version 4, not 5");
  EXPECT_TRUE(parsePasswordStatus(Bytes{1, 0}));
  EXPECT_EQ(parsePasswordStatus(Bytes{1, 1}).error().text(), "username or password rejected");
  // RFC 1929's request as it goes out.
  EXPECT_EQ(passwordRequest("ab", "xyz"), (Bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
}

TEST(Socks5Wire, DatagramHeadersThatCannotBeFollowedAreRefused) {
  EXPECT_EQ(parseDatagramHeader(Bytes{0, 0, 1, 1, 127, 0, 0, 1, 0, 1}).error().text(),
            "fragmented datagram");
  EXPECT_EQ(parseDatagramHeader(Bytes{0, 1, 0, 1, 127, 0, 0, 1, 0, 1}).error().text(),
            "datagram with reserved bytes that are not zero");
  EXPECT_EQ(parseDatagramHeader(Bytes{0, 0, 0, 4, 0, 0}).error().text(),
            "datagram shorter than its address");
  Bytes out;
  appendDatagramHeader(testing_support::dest("10.1.2.3:4660", net::Network::kUdp), out);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34}));
}

}  // namespace
}  // namespace proto::socks5
