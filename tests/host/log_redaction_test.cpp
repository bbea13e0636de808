// The redacting formatter: what each rule masks, what it keeps, and lines it must leave alone.
#include "host/log_redaction.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

namespace host {
namespace {

std::string redact(std::string_view s) {
  return QuillLogRedactingFormatter::formatLogMessage(s);
}

TEST(LogRedactionTest, AllRulesCompile) {
  EXPECT_EQ(QuillLogRedactingFormatter::ruleCount(), 12u);
}

TEST(LogRedactionTest, MasksWhatTheRulesName) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ipv4 keeps first and last octet", "dial 203.0.113.7:8388 failed",
       "dial 203\u20267:8388 failed"},
      {"two ipv4 on one line", "10.1.2.3 -> 192.168.44.5", "10\u20263 -> 192\u20265"},
      {"ipv4 after a scheme-less slash pair", "//198.51.100.23/x", "//198\u202623/x"},
      {"uuid keeps four and four", "user 123e4567-e89b-12d3-a456-426614174000 in",
       "user 123e\u20264000 in"},
      {"password value", "password=hunter2&x=1", "password=\u2026&x=1"},
      {"json secret value", R"({"password":"hunter2","method":"aes"})",
       "{\"password\":\"\u2026\",\"method\":\"aes\"}"},
      {"escaped json token", R"(text {\"token\":\"abc.def\"})",
       "text {\\\"token\\\":\\\"\u2026\\\"}"},
      {"https url keeps scheme and four", "GET https://api.example.com/v1/key?x=1 done",
       "GET https://api.\u2026 done"},
      {"access key", "key ss://Y2hhY2hhMjAtaWV0Zjpwdw@203.0.113.9:8388#srv", "key ss://Y2hh\u2026"},
      {"file urls stay", "open file:///var/log/x", "open file:///var/log/x"},
      {"jwt keeps last three", "tok eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefgh end",
       "tok \u2026fgh end"},
      {"bearer", "Authorization: Bearer abcdefgh12345", "Authorization: Bearer \u2026"},
      {"pem body", "-----BEGIN PRIVATE KEY-----MIIEvQIBADANBg-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----\u2026-----END PRIVATE KEY-----"},
      {"email keeps two", "mail alice@example.com now", "mail al\u2026 now"},
      {"long hex", "id 0123456789abcdef0123456789abcdef!", "id 0123\u2026cdef!"},
      {"full ipv6", "to 2001:db8:85a3:0:0:8a2e:370:7334 ok", "to 2001\u20267334 ok"},
      {"compressed ipv6", "via fe80::1 up", "via fe80\u20261 up"},
      {"ipv6 ending in ::", "net 2001:db8:: ok", "net 2001\u2026 ok"},
      {"nat64", "dst 64:ff9b::c000:201 now", "dst 64:ff9b::\u2026 now"},
      {"wireguard key value", "public_key: AbCdEf0123456789+/=", "public_key: \u2026"},
      {"short values mask whole", "psk=ab", "psk=\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(LogRedactionTest, LeavesOrdinaryLinesAlone) {
  const std::vector<std::string> lines = {
      "",
      "[redial] attempt 2 still black-holed - retrying in 12s",
      "[2027-01-04 09:04:44.123] [info] Starting tunnel",
      "version 1.21.1 on port 443, 12:34:56",
      "[net] path update: satisfied, eth0 wired - a change (was: unknown), routes re-applied",
      "UDP support: 0 -> 1",
  };
  for (const auto& l : lines) EXPECT_EQ(redact(l), l);
}

TEST(LogRedactionTest, FormatterRedactsTheInnerFormattersWholeLine) {
  auto inner = std::make_unique<spdlog::pattern_formatter>("[%l] %v");
  QuillLogRedactingFormatter f(std::move(inner));
  spdlog::details::log_msg msg("logger", spdlog::level::info, "server 198.51.100.23 password=pw1");
  spdlog::memory_buf_t out;
  f.format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "[info] server 198\u202623 password=\u2026\n");
  auto copy = f.clone();
  spdlog::memory_buf_t out2;
  copy->format(msg, out2);
  EXPECT_EQ(std::string(out2.data(), out2.size()), std::string(out.data(), out.size()));

  QuillLogRedactingFormatter bare(nullptr);
  spdlog::memory_buf_t out3;
  bare.format(msg, out3);
  EXPECT_EQ(std::string(out3.data(), out3.size()), "server 198\u202623 password=\u2026");
}

}  // namespace
}  // namespace host
