// The HTTP CONNECT reply parser: status lines as proxies write them, replies arriving in pieces,
// and the bound on the header's size.
#include <gtest/gtest.h>

#include "proto/http_connect/reply.h"
#include "test_support.h"

namespace proto::http_connect {
namespace {

util::Result<std::optional<ConnectReply>> parse(std::string_view text) {
  auto b = testing_support::bytes(text);
  return parseConnectReply(b);
}

TEST(HttpConnectReply, StatusLinesAsProxiesWriteThem) {
  struct Case {
    std::string text;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "Connection established"},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", 200,
       "Connection established"},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
       "Content-Length: 0\r\n\r\n",
       407, "Proxy Authentication Required"},
      // Control characters from the server never reach an error text.
      {"HTTP/1.1 502 Bad\x1b[31mGateway\r\n\r\n", 502, "Bad?[31mGateway"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text + "tunnel bytes");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->reason, c.reason);
    EXPECT_EQ((*r)->headerSize, c.text.size());
  }
}

TEST(HttpConnectReply, APartialReplyWaitsForMoreAndGarbageFailsEarly) {
  const std::string whole = "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n";
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto r = parse(whole.substr(0, n));
    ASSERT_TRUE(r) << n << ": " << r.error().text();
    EXPECT_FALSE(*r) << n;
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2", "reply is not HTTP"},
      {"HTTP/2 200\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed status code"},
      {"HTTP/1.1 099 Odd\r\n\r\n", "malformed status code"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxReplyHeader, 'h'),
       "reply header larger than 16384 bytes"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace proto::http_connect
