// A stack with a device interface (10.9.0.2/24, MTU 1400) beside the TUN, and a link between
// them: what the device sends goes into the TUN, and what the TUN sends to the device's address
// comes back in through the device. Both ends of a connection over the link are lwIP, on two
// interfaces of the one stack; the TUN's accept-any handlers play the device's peers. The TUN
// still serves its own application flows through the fixture's packet log.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/stack/device_interface.h"
#include "core/stack/stack_fixture.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/udp_socket.h"

namespace stacktest {

inline boost::asio::ip::address_v4 v4(Ip4 a) {
  return boost::asio::ip::address_v4(a);
}

class DeviceFixture : public StackFixture {
 protected:
  static constexpr Ip4 kDevAddr{10, 9, 0, 2};
  static constexpr Ip4 kPeerAddr{10, 9, 0, 1};
  static constexpr std::uint16_t kDevMtu = 1400;

  void SetUp() override {
    StackFixture::SetUp();
    divertTun = [this](const Bytes& p) {
      auto parsed = parse(p);
      if (!parsed || parsed->dst != kDevAddr) return false;
      toDev.push_back(p);
      return true;
    };
    auto d = st->AddInterface(config());
    ASSERT_TRUE(d) << d.error().text();
    dev = *d;
  }

  stack::InterfaceConfig config() {
    stack::InterfaceConfig cfg;
    cfg.addresses = {{v4(kDevAddr), v4({255, 255, 255, 0})}};
    cfg.mtu = kDevMtu;
    cfg.output = [this](std::span<const std::uint8_t> p) -> util::Result<std::size_t> {
      fromDev.emplace_back(p.begin(), p.end());
      devSent.emplace_back(p.begin(), p.end());
      return p.size();
    };
    return cfg;
  }

  // Carries packets over the link, in both directions, until it is quiet.
  void pump() {
    for (int round = 0; round < 10000; ++round) {
      drain();
      if (!linked) return;
      if (fromDev.empty() && toDev.empty()) return;
      for (auto& p : std::exchange(fromDev, {})) {
        if (loseFromDev && loseFromDev(p)) continue;
        auto r = st->Write(p);
        ASSERT_TRUE(r) << r.error().text();
      }
      for (auto& p : std::exchange(toDev, {})) {
        if (!dev) continue;  // the test let the interface go: the link ends nowhere
        auto r = dev->Input(p);
        ASSERT_TRUE(r) << r.error().text();
      }
    }
    ADD_FAILURE() << "the link never went quiet";
  }

  // Runs `task` while carrying the link and, when it waits on lwIP's timers, moving time on in
  // timer steps. Empty when it did not finish within `limit` of stack time.
  template <typename T>
  std::optional<T> pumped(util::Task<T> task, util::Duration limit = std::chrono::seconds(5)) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T v) {
      if (!e) out->emplace(std::move(v));
    });
    for (util::Duration waited{0}; waited <= limit; waited += stack::LwipStack::kTick) {
      pump();
      if (out->has_value()) break;
      clock.advance(stack::LwipStack::kTick);
    }
    return std::move(*out);
  }

  // A connection from the device to the TUN's accept-any side, and the TUN's end of it.
  struct Linked {
    std::shared_ptr<stack::TcpConn> client;  // the device's
    std::shared_ptr<stack::TcpConn> server;  // the TUN handler's
  };
  Linked dialOverLink(std::uint16_t port) {
    const std::size_t before = tcpH->accepted.size();
    auto r = pumped(dev->DialTcp(util::Context::background(), {v4(kPeerAddr), port}));
    if (!r || !*r || tcpH->accepted.size() != before + 1) {
      ADD_FAILURE() << "dial over the link failed" << (r && !*r ? ": " + r->error().text() : "");
      return {};
    }
    return {**r, tcpH->accepted.back().conn};
  }

  static util::Task<util::Result<Bytes>> readAll(std::shared_ptr<stack::TcpConn> c,
                                                 std::size_t want) {
    Bytes got;
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < want) {
      auto r = co_await c->Read(buf);
      if (!r) co_return util::fail(r.error());
      if (*r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return got;
  }
  static util::Task<util::Result<std::size_t>> readOnce(std::shared_ptr<stack::TcpConn> c) {
    std::vector<std::uint8_t> buf(65536);
    co_return co_await c->Read(buf);
  }

  std::shared_ptr<stack::DeviceInterface> dev;
  bool linked = true;  // pump() carries packets; off, they wait in the queues
  std::function<bool(const Bytes&)> loseFromDev;  // true: the link loses what the device sent
  std::vector<Bytes> fromDev;                     // sent by the device, not yet carried
  std::vector<Bytes> toDev;    // sent by the TUN to the device's address, not yet carried
  std::vector<Bytes> devSent;  // everything the device ever sent
};

}  // namespace stacktest
