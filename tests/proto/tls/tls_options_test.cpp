// The TLS client's options against openssl's s_server on loopback, with certificates from CAs the
// test makes and trust given the way the system store is, through SSL_CERT_FILE: which roots,
// names and pins are accepted or refused, what allowInsecure lets through and how it shows, ALPN,
// and the handshake steps a prober reads. Half-close (close_notify) against a TLS server of the
// test's own, which reports what it read.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "net/tcp_dialer.h"
#include "proto/proxy_peers.h"
#include "proto/tls/tls_client.h"
#include "test_support.h"
#include "util/base64url.h"

namespace proto::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::Result;
using util::Task;
using Conn = std::shared_ptr<net::StreamConn>;

std::vector<unsigned char> sha256(const unsigned char* p, std::size_t n) {
  std::vector<unsigned char> out(32);
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string hex(const std::vector<unsigned char>& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string base64(const std::vector<unsigned char>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      b.data(), static_cast<int>(b.size()))));
  return out;
}

// The hashes a configuration would pin for the certificate in `pem`.
struct CertHashes {
  std::vector<unsigned char> cert;  // of the DER
  std::vector<unsigned char> key;   // of the SubjectPublicKeyInfo DER
};
CertHashes hashesOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  CertHashes h{sha256(der, static_cast<std::size_t>(n)), {}};
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_PUBKEY(X509_get0_pubkey(x.get()), &der);
  h.key = sha256(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return h;
}

class TlsOptionsTest : public ::testing::Test {
 protected:
  TlsOptionsTest() : cert_(ca_.issue("DNS:localhost,IP:127.0.0.1")) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TlsOptionsTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T await(Task<T> task, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  Task<Result<Conn>> connect(std::string addr, TlsOptions options,
                             util::Context ctx = util::Context::background()) {
    auto dial = tcp_->DialStream(ctx, testing_support::dest(addr));
    auto raw = co_await std::move(dial);
    if (!raw) co_return util::fail(raw.error());
    auto handshake = tlsClient(ctx, *raw, std::move(options));
    co_return co_await std::move(handshake);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  testing_support::TestCa ca_;
  testing_support::TestCa otherCa_{"Some Other CA"};
  testing_support::CertPair cert_;
  std::vector<std::thread> threads_;
};

TEST_F(TlsOptionsTest, RootsNamesAndPinsDecideWhoIsAccepted) {
  // The server sends the CA's certificate behind its own, so a chain pin has two links.
  testing_support::OpensslServer server(cert_, "", ca_.pem());
  const auto leaf = hashesOf(cert_.certPem);
  const auto root = hashesOf(ca_.pem());
  std::vector<unsigned char> both = leaf.cert;
  both.insert(both.end(), root.cert.begin(), root.cert.end());
  const std::string chainPin = base64(sha256(both.data(), both.size()));
  const std::string wrongPin = base64(hashesOf(otherCa_.pem()).cert);

  struct Case {
    const char* name;
    bool trustRightCa;
    std::string serverName;
    std::vector<std::string> certPins;
    std::vector<std::string> keyPins;
    bool allowInsecure;
    const char* refusal;  // the error's start; null: accepted
    bool peerUnchecked;
    bool pinMatched;
  };
  const Case cases[] = {
      {"trusted root, host name", true, "localhost", {}, {}, false, nullptr, false, false},
      {"trusted root, IP name", true, "127.0.0.1", {}, {}, false, nullptr, false, false},
      {"untrusted root",
       false,
       "localhost",
       {},
       {},
       false,
       "tls: certificate verification failed: ",
       false,
       false},
      {"wrong name",
       true,
       "example.org",
       {},
       {},
       false,
       "tls: certificate verification failed: hostname mismatch",
       false,
       false},
      {"leaf pin in base64",
       true,
       "localhost",
       {base64(leaf.cert)},
       {},
       false,
       nullptr,
       false,
       true},
      {"root pin in hex", true, "localhost", {hex(root.cert)}, {}, false, nullptr, false, true},
      {"chain pin", true, "localhost", {chainPin}, {}, false, nullptr, false, true},
      {"public key pin", true, "localhost", {}, {base64(leaf.key)}, false, nullptr, false, true},
      {"wrong pin",
       true,
       "localhost",
       {wrongPin},
       {},
       false,
       "tls: the server's certificate chain matches no pinned hash",
       false,
       false},
      {"insecure, untrusted root", false, "localhost", {}, {}, true, nullptr, true, false},
      {"insecure, wrong name", true, "example.org", {}, {}, true, nullptr, true, false},
      {"insecure, trusted root", true, "localhost", {}, {}, true, nullptr, false, false},
      {"insecure, untrusted root, right pin",
       false,
       "localhost",
       {base64(leaf.cert)},
       {},
       true,
       nullptr,
       false,
       true},
      {"insecure, untrusted root, wrong pin",
       false,
       "localhost",
       {wrongPin},
       {},
       true,
       "tls: the server's certificate chain matches no pinned hash",
       false,
       false},
      {"malformed pin",
       true,
       "localhost",
       {"not-a-hash"},
       {},
       false,
       "tls: pinned certificate hash 1 is not a SHA-256",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TrustedCaFile trust(c.trustRightCa ? ca_.pem() : otherCa_.pem());
    TlsOptions o;
    o.serverName = c.serverName;
    o.pinnedPeerCertificateChainSha256 = c.certPins;
    o.pinnedPeerCertificatePublicKeySha256 = c.keyPins;
    o.allowInsecure = c.allowInsecure;
    auto conn = await(connect(server.addr(), o));
    if (c.refusal) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text().rfind(c.refusal, 0), 0u) << conn.error().text();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text();
    auto info = tlsInfoOf(**conn);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->peerUnchecked, c.peerUnchecked);
    EXPECT_EQ(info->pinMatched, c.pinMatched);
    EXPECT_EQ(info->version, "TLSv1.3");
    (*conn)->Close();
  }
}

TEST_F(TlsOptionsTest, AlpnIsNegotiatedAsAsked) {
  testing_support::TrustedCaFile trust(ca_.pem());
  struct Case {
    std::string serverOffers;
    std::vector<std::string> clientAsks;
    std::string fingerprint;
    std::optional<std::string> chosen;  // nullopt: the server refuses the handshake
  };
  const Case cases[] = {
      {"h2,http/1.1", {"h2", "http/1.1"}, "", "h2"},
      {"h2,http/1.1", {"http/1.1"}, "", "http/1.1"},
      {"http/1.1", {"h2", "http/1.1"}, "", "http/1.1"},
      {"h2", {}, "", ""},
      // s_server answers a list it shares nothing with by ending the handshake.
      {"h2,http/1.1", {"x-other"}, "", std::nullopt},
      // A fingerprint brings its browser's list when the caller names none.
      {"h2,http/1.1", {}, "firefox", "h2"},
      {"h2,http/1.1", {"http/1.1"}, "chrome", "http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverOffers + " / " + c.fingerprint);
    testing_support::OpensslServer server(cert_, c.serverOffers);
    TlsOptions o;
    o.serverName = "localhost";
    o.alpn = c.clientAsks;
    o.fingerprint = c.fingerprint;
    auto conn = await(connect(server.addr(), o));
    if (!c.chosen) {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().text().find("no application protocol"), std::string::npos)
          << conn.error().text();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text() << "\n" << server.process().output();
    EXPECT_EQ(tlsInfoOf(**conn)->alpn, *c.chosen);
    (*conn)->Close();
  }
}

TEST_F(TlsOptionsTest, ProgressShowsEveryStepOfAHandshake) {
  testing_support::TrustedCaFile trust(ca_.pem());
  testing_support::OpensslServer server(cert_, "");
  std::mutex mu;
  std::vector<HandshakeStep> seen;
  TlsOptions o;
  o.serverName = "localhost";
  o.progress = std::make_shared<HandshakeProgress>([&](HandshakeStep s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  int hookCalls = 0;
  bool hookSawSent = false;
  o.afterClientHello = [&](const Conn& raw, HandshakeProgress& p) {
    ++hookCalls;
    hookSawSent = raw != nullptr && p.reached(HandshakeStep::kClientHelloSent) &&
                  !p.reached(HandshakeStep::kServerHelloReceived);
    // What a hook that can read the kernel's state of a TCP socket would do.
    p.mark(HandshakeStep::kClientHelloAcked);
  };
  auto conn = await(connect(server.addr(), o));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(hookCalls, 1);
  EXPECT_TRUE(hookSawSent);
  std::lock_guard lock(mu);
  const std::vector<HandshakeStep> all = {
      HandshakeStep::kTcpUp, HandshakeStep::kClientHelloSent, HandshakeStep::kClientHelloAcked,
      HandshakeStep::kServerHelloReceived, HandshakeStep::kDone};
  EXPECT_EQ(seen, all);
  (*conn)->Close();
}

TEST_F(TlsOptionsTest, ASilentServerLeavesTheProgressAtTheClientHello) {
  // Accepts and reads, never answers: a server that swallows the ClientHello.
  asio::io_context serverIo;
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(serverIo);
  acceptor.async_accept(held, [&](boost::system::error_code) {
    static char sink[4096];
    held.async_read_some(asio::buffer(sink), [](boost::system::error_code, std::size_t) {});
  });
  std::thread serverThread([&] { serverIo.run(); });

  std::promise<void> helloSent;
  TlsOptions o;
  o.serverName = "localhost";
  o.progress = std::make_shared<HandshakeProgress>([&](HandshakeStep s) {
    if (s == HandshakeStep::kClientHelloSent) helloSent.set_value();
  });
  auto ctx = util::Context::withCancel(util::Context::background());
  auto attempt = asio::co_spawn(
      io_, connect("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), o, ctx),
      asio::use_future);
  // The prober gives up once the hello is out and nothing came back.
  ASSERT_EQ(helloSent.get_future().wait_for(20s), std::future_status::ready);
  ctx.cancel();
  ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(attempt.get());
  EXPECT_EQ(o.progress->last(), HandshakeStep::kClientHelloSent);
  EXPECT_EQ(stepName(*o.progress->last()), "client hello sent");
  serverIo.stop();
  serverThread.join();
}

// A TLS server that reads to the client's close_notify, then answers with what it read and ends.
TEST_F(TlsOptionsTest, CloseWriteSendsCloseNotifyAndReadsGoOn) {
  asio::io_context serverIo;
  asio::ssl::context tlsCtx(asio::ssl::context::tls_server);
  tlsCtx.use_certificate_chain(asio::buffer(cert_.certPem));
  tlsCtx.use_private_key(asio::buffer(cert_.keyPem), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  auto serve = [&]() -> Task<void> {
    auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), tlsCtx);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    std::string got;
    char buf[4096];
    for (;;) {
      auto [rec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      got.append(buf, n);
    }
    std::string answer = "read " + std::to_string(got.size()) + " bytes: " + got;
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(serverIo, serve(), asio::detached);
  std::thread serverThread([&] { serverIo.run(); });

  auto conn = await(connect("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                            {.serverName = "localhost", .caPem = ca_.pem()}));
  ASSERT_TRUE(conn) << conn.error().text();
  auto talk = [](Conn c) -> Task<Result<std::string>> {
    const auto half = testing_support::bytes("half");
    auto w = c->Write(half);
    if (auto ok = co_await std::move(w); !ok) co_return util::fail(ok.error());
    if (auto ok = c->CloseWrite(); !ok) co_return util::fail(ok.error());
    std::string got;
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < 100; ++i) {
      auto r = c->Read(buf);
      auto n = co_await std::move(r);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return got;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return util::fail("no end");
  };
  auto answer = await(talk(*conn));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "read 4 bytes: half");
  auto late = await([](Conn c) -> Task<Result<void>> {
    const auto data = testing_support::bytes("late");
    auto w = c->Write(data);
    co_return co_await std::move(w);
  }(*conn));
  EXPECT_FALSE(late);
  (*conn)->Close();
  serverIo.stop();
  serverThread.join();
}

}  // namespace
}  // namespace proto::tls
