// The client side of the tests against v2ray: one v2ray with an inbound per protocol and transport,
// endpoints that reach each inbound the way an outbound would (tcp, tls, ws, h2), and coroutine
// helpers that push data through a connection while reading it back.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/endpoint.h"
#include "net/protector.h"
#include "net/tcp_dialer.h"
#include "proto/h2/h2_transport.h"
#include "proto/peers_v2ray.h"
#include "proto/tls/tls_client.h"
#include "proto/tls/tls_endpoint.h"
#include "proto/websocket/websocket.h"
#include "test_support.h"

namespace testing_support {

inline constexpr char kV2rayId[] = "3b1f7e6c-8d2a-4f5e-9c01-7a6b5d4c3e21";

enum class Transport { kTcp, kTls, kWs, kH2 };

inline const char* transportName(Transport t) {
  switch (t) {
    case Transport::kTcp:
      return "tcp";
    case Transport::kTls:
      return "tls";
    case Transport::kWs:
      return "ws";
    case Transport::kH2:
      return "h2";
  }
  return "?";
}

// One v2ray with the inbounds below, shared by the tests of a suite.
struct V2rayFixture {
  static constexpr std::size_t kVlessTcp = 0, kVlessWs = 1, kVlessTls = 2, kVlessH2 = 3,
                               kVmessTcp = 4, kVmessWs = 5, kVmessTls = 6;

  V2rayFixture()
      : ca("Vorlane v2ray test CA"),
        cert(ca.issue("DNS:localhost,IP:127.0.0.1")),
        server(kV2rayId,
               {{"vless", "tcp"},
                {"vless", "ws", false, "/ws"},
                {"vless", "tcp", true},
                {"vless", "http", true, "/h2", {"a.example", "b.example"}},
                {"vmess", "tcp"},
                {"vmess", "ws", false, "/ws"},
                {"vmess", "tcp", true}},
               cert) {}

  static std::size_t inbound(bool vless, Transport t) {
    switch (t) {
      case Transport::kTcp:
        return vless ? kVlessTcp : kVmessTcp;
      case Transport::kWs:
        return vless ? kVlessWs : kVmessWs;
      case Transport::kTls:
        return vless ? kVlessTls : kVmessTls;
      case Transport::kH2:
        return kVlessH2;
    }
    return 0;
  }

  std::string serverAddr(std::size_t inbound) const {
    return "127.0.0.1:" + std::to_string(server.port(inbound));
  }

  // How an outbound reaches inbound `i` over `t`, from a TCP dialer.
  std::shared_ptr<net::StreamEndpoint> endpoint(std::shared_ptr<net::StreamDialer> tcp,
                                                util::Clock& clock, Transport t, std::uint16_t port,
                                                std::string h2Path = "/h2") {
    auto raw =
        std::make_shared<net::StreamDialerEndpoint>(tcp, dest("127.0.0.1:" + std::to_string(port)));
    proto::tls::TlsOptions tls{"127.0.0.1", ca.pem(), {}};
    switch (t) {
      case Transport::kTcp:
        return raw;
      case Transport::kTls:
        return std::make_shared<proto::tls::TlsEndpoint>(raw, tls);
      case Transport::kWs: {
        auto ws = proto::websocket::newWebsocketStreamEndpoint(
            "ws://127.0.0.1:" + std::to_string(port) + "/ws", raw, clock, {});
        if (!ws) throw std::runtime_error(ws.error().text());
        return *ws;
      }
      case Transport::kH2: {
        proto::h2::H2Options h2;
        h2.path = std::move(h2Path);
        h2.hosts = {"a.example", "b.example"};
        return std::make_shared<proto::h2::H2Endpoint>(raw, tls, h2);
      }
    }
    return raw;
  }

  TestCa ca;
  CertPair cert;
  V2rayProxyServer server;
};

// Writes `data` in pieces (then half-closes when `closeWrite`) while reading back `data.size()`
// bytes; with `closeWrite`, also reads on to the end of stream. Returns what came back, or the
// first error.
inline util::Task<util::Result<std::string>> exchange(std::shared_ptr<net::StreamConn> conn,
                                                      std::string data, bool closeWrite) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto writer = [](std::shared_ptr<net::StreamConn> c, std::string d,
                   bool close) -> util::Task<util::Result<void>> {
    std::size_t at = 0;
    while (at < d.size()) {
      std::size_t n = std::min<std::size_t>(d.size() - at, 32 * 1024 + 7);
      auto write = c->Write({reinterpret_cast<const std::uint8_t*>(d.data()) + at, n});
      auto wrote = co_await std::move(write);
      if (!wrote) co_return wrote;
      at += n;
    }
    if (close) co_return c->CloseWrite();
    co_return util::Result<void>{};
  };
  auto reader = [](std::shared_ptr<net::StreamConn> c, std::size_t want,
                   bool toEnd) -> util::Task<util::Result<std::string>> {
    std::string got;
    std::vector<std::uint8_t> buf(40 * 1024);
    while (got.size() < want || toEnd) {
      auto read = c->Read(buf);
      auto n = co_await std::move(read);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  };
  auto w = writer(conn, data, closeWrite);
  auto r = reader(conn, data.size(), closeWrite);
  auto both = std::move(w) && std::move(r);
  auto [wrote, got] = co_await std::move(both);
  if (!wrote) co_return util::fail(wrote.error());
  co_return got;
}

// Reads until the end of stream or an error: what came before it, and the error if it was one.
inline util::Task<std::pair<std::string, std::optional<util::Error>>> readToEnd(
    std::shared_ptr<net::StreamConn> conn) {
  std::string got;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto read = conn->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return std::make_pair(got, std::optional<util::Error>(n.error()));
    if (*n == 0) co_return std::make_pair(got, std::optional<util::Error>());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace testing_support
