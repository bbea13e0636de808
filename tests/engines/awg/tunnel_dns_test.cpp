// The in-tunnel DNS client's messages: the query it writes and what it takes from answers,
// including the malformed and hostile ones a server (or whoever answers in its place) may send.
#include "engines/awg/tunnel_dns.h"

#include <gtest/gtest.h>

namespace {

namespace eng = engines::awg;
using Bytes = std::vector<std::uint8_t>;

// Header for id 0x1234, a response with `rcode`, one question, `answers` answers.
Bytes header(std::uint8_t rcode, std::uint8_t answers, std::uint16_t id = 0x1234) {
  // The id goes high byte first and the counts are two bytes each with the high byte fixed at 0,
  // so `answers` is written as given up to 255. `rcode` fills the whole fourth byte, not just its
  // low four bits.
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          0x81,
          rcode,
          0,
          1,
          0,
          answers,
          0,
          0,
          0,
          0};
}
// A name is a run of length-prefixed labels closed by a 0 byte, followed by a two-byte type and a
// two-byte class, here both 1.
const Bytes kQuestion = {3, 'w', 'e', 'b', 3, 'a', 'w', 'g', 0, 0, 1, 0, 1};
Bytes a(std::initializer_list<std::uint8_t> ip) {
  // The record's name is a pointer to offset 12, right after the 12-byte header, so it repeats the
  // name in kQuestion. The last 4 is the data length and must match the bytes in `ip`.
  Bytes r = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  r.insert(r.end(), ip);
  return r;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AWGTunnelDNSTest, WritesAnAQuery) {
  auto q = eng::awgDnsQuery("web.awg.", 0x1234);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, cat({{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion}));
  for (const std::string& bad :
       {std::string(), std::string("."), std::string("a..b"), std::string(64, 'a') + ".org"}) {
    // An empty name, a lone dot, an empty label and a 64-byte label (the limit is 63) must give no
    // query at all.
    EXPECT_FALSE(eng::awgDnsQuery(bad, 1)) << bad;
  }
  EXPECT_TRUE(eng::awgDnsQuery("x.", 1));  // a trailing dot is the root
  EXPECT_FALSE(eng::awgDnsQuery(std::string(254, 'a'), 1));
}

TEST(AWGTunnelDNSTest, ReadsAnswers) {
  // This record's data is itself a pointer to the question's name, so the reader has to step over
  // it by its length of 2 to reach the addresses.
  const Bytes cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 12};
  struct Case {
    const char* what;
    Bytes msg;
    std::vector<std::string> want;  // empty: an error containing `error`
    std::string error;
  };
  const Case cases[] = {
      {"one address", cat({header(0, 1), kQuestion, a({10, 77, 0, 2})}), {"10.77.0.2"}, ""},
      {"a CNAME before two addresses",
       cat({header(0, 3), kQuestion, cname, a({10, 0, 0, 1}), a({10, 0, 0, 2})}),
       {"10.0.0.1", "10.0.0.2"},
       ""},
      {"no such name", cat({header(3, 0), kQuestion}), {}, "no such name"},
      {"refused", cat({header(5, 0), kQuestion}), {}, "code 5"},
      {"another query's id",
       cat({header(0, 1, 0x9999), kQuestion, a({1, 2, 3, 4})}),
       {},
       "not the reply"},
      {"no address", cat({header(0, 0), kQuestion}), {}, "no IPv4 address"},
      {"cut inside an answer", cat({header(0, 1), kQuestion, {0xC0, 12, 0, 1}}), {}, "malformed"},
      {"rdata past the end",
       cat({header(0, 1), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 1}}),
       {},
       "malformed"},
      {"a name that never ends", cat({header(0, 0), {63}}), {}, "malformed"},
      {"short", {0x12, 0x34, 0x81}, {}, "short"},
  };
  for (const auto& c : cases) {
    auto r = eng::awgDnsAnswer(c.msg, 0x1234);
    // An empty `want` selects the failure path. The error is searched for a fragment, which leaves
    // the rest of its wording free.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos)
          << c.what << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    std::vector<std::string> got;
    for (const auto& ip : *r) got.push_back(ip.to_string());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
