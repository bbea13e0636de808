// What the ClientHello of each fingerprint looks like on the wire, read by a server of the test's
// own that takes the first record and hangs up: cipher suites, groups and signature algorithms in
// the browser's order (the IANA numbers browsers send, written out here), its ALPN list and the
// extensions it asks for. Every named hello, the random ones included, completes a handshake with
// openssl's s_server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>
#include <thread>

#include "net/tcp_dialer.h"
#include "proto/proxy_peers.h"
#include "proto/tls/client_hello_raw.h"
#include "proto/tls/fingerprint.h"
#include "proto/tls/tls_client.h"
#include "test_support.h"
#include "util/base64url.h"

namespace proto::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Codes = std::vector<std::uint16_t>;

struct Hello {
  Codes suites, groups, sigalgs;
  std::vector<std::string> alpn;
  std::set<std::uint16_t> extensions;
};

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

Codes codes(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t len) {
  Codes out;
  for (std::size_t i = 0; i + 1 < len; i += 2) out.push_back(u16(b, at + i));
  return out;
}

// The ClientHello in the body of the first handshake record (bounds checked by at()).
Hello parse(const std::vector<std::uint8_t>& b) {
  Hello h;
  std::size_t at = 4 + 2 + 32;  // handshake header, version, random
  at += 1 + b.at(at);           // session id
  std::size_t n = u16(b, at);
  h.suites = codes(b, at + 2, n);
  // OpenSSL appends the renegotiation SCSV, which browsers leave out.
  if (!h.suites.empty() && h.suites.back() == 0x00ff) h.suites.pop_back();
  at += 2 + n;
  at += 1 + b.at(at);  // compression methods
  std::size_t end = at + 2 + u16(b, at);
  at += 2;
  while (at + 4 <= end) {
    std::uint16_t type = u16(b, at);
    std::size_t len = u16(b, at + 2);
    std::size_t body = at + 4;
    h.extensions.insert(type);
    if (type == 0x000a) h.groups = codes(b, body + 2, u16(b, body));
    if (type == 0x000d) h.sigalgs = codes(b, body + 2, u16(b, body));
    if (type == 0x0010) {
      for (std::size_t p = body + 2; p < body + len;) {
        std::size_t l = b.at(p);
        h.alpn.emplace_back(b.begin() + static_cast<long>(p + 1),
                            b.begin() + static_cast<long>(p + 1 + l));
        p += 1 + l;
      }
    }
    at = body + len;
  }
  return h;
}

class FingerprintTest : public ::testing::Test {
 protected:
  FingerprintTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~FingerprintTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> connect(std::string addr,
                                                                     TlsOptions o) {
    auto ctx = util::Context::background();
    auto dial = tcp_->DialStream(ctx, testing_support::dest(addr));
    auto raw = co_await std::move(dial);
    if (!raw) co_return util::fail(raw.error());
    auto handshake = tlsClient(ctx, *raw, std::move(o));
    co_return co_await std::move(handshake);
  }

  // The hello `fingerprint` sends, as a server sees it.
  Hello capture(const std::string& fingerprint) {
    TlsOptions o;
    o.serverName = "localhost";
    o.fingerprint = fingerprint;
    return parse(captureRaw(o));
  }

  // The handshake message of the hello `o` sends.
  std::vector<std::uint8_t> captureRaw(const TlsOptions& o) {
    asio::io_context serverIo;
    asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
    std::promise<std::vector<std::uint8_t>> got;
    std::thread server([&] {
      asio::ip::tcp::socket s(serverIo);
      acceptor.accept(s);
      std::vector<std::uint8_t> head(5);
      asio::read(s, asio::buffer(head));
      std::vector<std::uint8_t> body(static_cast<std::size_t>(head[3] << 8 | head[4]));
      asio::read(s, asio::buffer(body));
      got.set_value(std::move(body));
    });
    auto attempt = asio::co_spawn(
        io_, connect("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), o),
        asio::use_future);
    auto f = got.get_future();
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no hello");
    server.join();  // the socket closes: the handshake fails
    attempt.wait_for(20s);
    return f.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  std::vector<std::thread> threads_;
};

const Codes kChromeSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                             0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const Codes kFirefoxSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9,
                              0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
                              0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const Codes kSafariSuites = {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                             0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f};
const Codes kChromiumSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const Codes kFirefoxSigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                               0x0806, 0x0401, 0x0501, 0x0601};
constexpr std::uint16_t kStatusRequest = 0x0005, kSct = 0x0012, kEncryptThenMac = 0x0016;

TEST_F(FingerprintTest, EachNamedHelloHasItsBrowsersOrders) {
  struct Case {
    std::string name;
    Codes suites, groups, sigalgs;
    bool sct;
  };
  const Case cases[] = {
      {"chrome", kChromeSuites, {0x001d, 0x0017, 0x0018}, kChromiumSigalgs, true},
      {"Edge", kChromeSuites, {0x001d, 0x0017, 0x0018}, kChromiumSigalgs, true},
      {"android", kChromeSuites, {0x001d, 0x0017, 0x0018}, kChromiumSigalgs, true},
      {"firefox",
       kFirefoxSuites,
       {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
       kFirefoxSigalgs,
       false},
      {"safari", kSafariSuites, {0x001d, 0x0017, 0x0018, 0x0019}, kChromiumSigalgs, true},
      {"ios", kSafariSuites, {0x001d, 0x0017, 0x0018, 0x0019}, kChromiumSigalgs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hello h = capture(c.name);
    EXPECT_EQ(h.suites, c.suites);
    EXPECT_EQ(h.groups, c.groups);
    EXPECT_EQ(h.sigalgs, c.sigalgs);
    EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(h.extensions.count(kStatusRequest));
    EXPECT_EQ(h.extensions.count(kSct) == 1, c.sct);
    EXPECT_FALSE(h.extensions.count(kEncryptThenMac));
  }
  // Without a fingerprint the hello is OpenSSL's own, which no browser sends.
  Hello plain = capture("");
  EXPECT_TRUE(plain.extensions.count(kEncryptThenMac));
  EXPECT_TRUE(plain.alpn.empty());
}

TEST_F(FingerprintTest, RandomHellosStayWithinWhatBrowsersSendAndStillConnect) {
  std::uint32_t seed = 1;
  RandomSource random = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return seed;
  };
  auto firefox = helloProfile("firefox").value().value();
  std::set<std::string> picked;
  for (int i = 0; i < 20; ++i) {
    auto r = helloProfile("randomized", random).value().value();
    std::vector<std::string> suites,
        want = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
    for (std::size_t at = 0; at < r.cipherSuites.size();) {
      auto end = r.cipherSuites.find(':', at);
      if (end == std::string::npos) end = r.cipherSuites.size();
      suites.push_back(r.cipherSuites.substr(at, end - at));
      at = end + 1;
    }
    std::sort(suites.begin(), suites.end());
    EXPECT_EQ(suites, want);
    EXPECT_NE(r.groups.find("X25519"), std::string::npos) << r.groups;
    for (std::size_t at = 0; at < r.cipherList.size();) {
      auto end = r.cipherList.find(':', at);
      if (end == std::string::npos) end = r.cipherList.size();
      EXPECT_NE(firefox.cipherList.find(r.cipherList.substr(at, end - at)), std::string::npos);
      at = end + 1;
    }
    picked.insert(helloProfile("random", random).value().value().name);
  }
  EXPECT_EQ(picked, (std::set<std::string>{"chrome", "firefox", "safari"}));
  EXPECT_FALSE(helloProfile("netscape"));
  EXPECT_EQ(helloProfile("netscape").error().text(), "tls: unknown fingerprint");

  // Whatever they draw, they are hellos a server completes.
  testing_support::TestCa ca;
  testing_support::TrustedCaFile trust(ca.pem());
  testing_support::OpensslServer server(ca.issue("DNS:localhost"), "h2,http/1.1");
  for (const char* name : {"randomized", "random", "randomized", "random", "randomized", "firefox",
                           "chrome", "safari"}) {
    SCOPED_TRACE(name);
    TlsOptions o;
    o.serverName = "localhost";
    o.fingerprint = name;
    auto f = asio::co_spawn(io_, connect(server.addr(), o), asio::use_future);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto conn = f.get();
    ASSERT_TRUE(conn) << conn.error().text();
    (*conn)->Close();
  }
}

std::string hexOf(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// `hello` with an extension of `type` (empty body) put first among its extensions, the lengths
// mended.
std::vector<std::uint8_t> withExtensionFirst(std::vector<std::uint8_t> hello, std::uint16_t type) {
  std::size_t at = 4 + 2 + 32;
  at += 1 + hello.at(at);
  at += 2 + u16(hello, at);
  at += 1 + hello.at(at);
  const std::size_t extLen = u16(hello, at) + 4;
  hello[at] = static_cast<std::uint8_t>(extLen >> 8);
  hello[at + 1] = static_cast<std::uint8_t>(extLen & 0xff);
  const std::uint8_t ext[4] = {static_cast<std::uint8_t>(type >> 8),
                               static_cast<std::uint8_t>(type & 0xff), 0, 0};
  hello.insert(hello.begin() + static_cast<long>(at + 2), ext, ext + 4);
  const std::size_t body = hello.size() - 4;
  hello[1] = static_cast<std::uint8_t>(body >> 16);
  hello[2] = static_cast<std::uint8_t>(body >> 8);
  hello[3] = static_cast<std::uint8_t>(body & 0xff);
  return hello;
}

// A hello OpenSSL itself sent comes back as a profile that sends the same suites, groups,
// signature algorithms and ALPN; a hello with what OpenSSL cannot send is refused with the reason.
TEST_F(FingerprintTest, ARawHelloOpenSslCanSendIsSentAsItIsAndOneItCannotIsRefused) {
  TlsOptions o;
  o.serverName = "localhost";
  o.fingerprint = "firefox";
  o.alpn = {"http/1.1"};
  const auto raw = captureRaw(o);
  const Hello original = parse(raw);

  char recordLen[5];
  std::snprintf(recordLen, sizeof recordLen, "%04zx", raw.size());
  const std::string forms[] = {
      hexOf(raw),
      "160301" + std::string(recordLen) + hexOf(raw),  // with its record header
      util::base64UrlEncode(std::string(raw.begin(), raw.end())),
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text.substr(0, 16));
    auto profile = helloFromRaw(text);
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(profile->alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_TRUE(profile->statusRequest);
    EXPECT_FALSE(profile->encryptThenMac);

    TlsOptions again;
    again.serverName = "localhost";
    again.fingerprint = "chrome";  // the raw hello wins over the named one
    again.hello = std::make_shared<const HelloProfile>(*profile);
    const Hello sent = parse(captureRaw(again));
    EXPECT_EQ(sent.suites, original.suites);
    EXPECT_EQ(sent.groups, original.groups);
    EXPECT_EQ(sent.sigalgs, original.sigalgs);
    EXPECT_EQ(sent.alpn, original.alpn);
    EXPECT_EQ(sent.extensions, original.extensions);
  }

  struct Refused {
    const char* name;
    std::string text;
    const char* why;
  };
  const Refused refusals[] = {
      {"an extension OpenSSL does not send", hexOf(withExtensionFirst(raw, 27)), "extension 27"},
      {"an order OpenSSL does not send", hexOf(withExtensionFirst(raw, 23)), "extension order"},
      {"GREASE alone is skipped, then the order still counts",
       hexOf(withExtensionFirst(withExtensionFirst(raw, 23), 0x1a1a)), "extension order"},
      {"cut short", hexOf(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 60)), "truncated"},
      {"not a hello", hexOf({0x02, 0, 0, 0}), "not a ClientHello"},
      {"not hex or base64", "this is no hello!", "neither hex nor base64"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.name);
    auto profile = helloFromRaw(r.text);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().text().rfind("tls: clientHelloRaw: ", 0), 0u);
    EXPECT_NE(profile.error().text().find(r.why), std::string::npos) << profile.error().text();
  }
}

TEST(PostQuantumTest, DisablePqTakesHybridGroupsOutAndThisOpenSslSaysWhetherItHasThem) {
  HelloProfile p;
  p.groups = "X25519MLKEM768:X25519:P-256";
  EXPECT_EQ(withoutPostQuantum(p).groups, "X25519:P-256");
  p.groups = "X25519";
  EXPECT_EQ(withoutPostQuantum(p).groups, "X25519");
  // ML-KEM came with OpenSSL 3.5; Debian 12's 3.0 offers no post-quantum group at all.
  EXPECT_EQ(postQuantumAvailable(), OPENSSL_VERSION_NUMBER >= 0x30500000L);
}

}  // namespace
}  // namespace proto::tls
