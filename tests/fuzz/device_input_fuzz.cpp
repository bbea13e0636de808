// Feeds arbitrary packets into a device interface of the stack, beside the TUN. The input is a
// series of packets, each a two-byte big-endian length and that many bytes; what remains at the
// end is one more packet. The interface (10.9.0.2/24) has a UDP socket on port 5353 that echoes
// what it gets and a connection dialing 10.9.0.1:80, so datagrams, segments, resets and the
// timers all run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/stack/device_interface.h"
#include "core/stack/lwip_stack.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/udp_socket.h"
#include "util/clock.h"

namespace {

util::Task<void> echo(std::shared_ptr<stack::UdpSocket> sock) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto d = co_await sock->ReadFrom(buf);
    if (!d) co_return;
    if (d->from.isIp()) (void)sock->SendTo(std::span(buf.data(), d->size), d->from.udpEndpoint());
  }
}

util::Task<void> dial(std::shared_ptr<stack::DeviceInterface> dev) {
  auto to = stack::TcpEndpoint(boost::asio::ip::make_address_v4("10.9.0.1"), 80);
  auto conn = co_await dev->DialTcp(util::Context::background(), to);
  if (!conn) co_return;
  std::vector<std::uint8_t> buf(4096);
  auto r = co_await (*conn)->Read(buf);
  if (r && *r > 0) (void)co_await (*conn)->Write(std::span(buf.data(), *r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  static util::ManualClock clock;
  auto run = [] {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  };

  auto s = stack::NewLWIPStack(io.get_executor(), clock);
  if (!s) return 0;
  auto st = *s;
  stack::InterfaceConfig cfg;
  cfg.addresses = {{boost::asio::ip::make_address_v4("10.9.0.2"),
                    boost::asio::ip::make_address_v4("255.255.255.0")}};
  cfg.mtu = 1400;
  cfg.output = [](std::span<const std::uint8_t> p) -> util::Result<std::size_t> {
    return p.size();
  };
  auto d = st->AddInterface(cfg);
  if (!d) return 0;
  auto dev = *d;
  if (auto sock = dev->ListenUdp(5353)) {
    boost::asio::co_spawn(io, echo(*sock), boost::asio::detached);
  }
  boost::asio::co_spawn(io, dial(dev), boost::asio::detached);
  run();

  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::size_t n = (std::size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    if (n > in.size()) break;
    (void)dev->Input(in.first(n));
    in = in.subspan(n);
    run();
    clock.advance(std::chrono::milliseconds(250));
    run();
  }
  (void)dev->Input(in);
  run();
  clock.advance(std::chrono::seconds(3));
  run();
  dev->Remove();
  run();
  st->Close();
  run();
  return 0;
}
