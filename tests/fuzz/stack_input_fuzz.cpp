// Feeds arbitrary packets into the tunnel's stack. The input is a series of packets, each a
// two-byte big-endian length and that many bytes; what remains at the end is one more packet.
// Handlers echo what they get, so output, replies and the timers run too.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/stack/lwip_stack.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/udp_conn.h"
#include "util/clock.h"

namespace {

struct EchoTcp : stack::TCPConnHandler {
  util::Task<util::Result<void>> Handle(std::shared_ptr<stack::TcpConn> conn,
                                        stack::TcpEndpoint) override {
    std::vector<std::uint8_t> buf(4096);
    auto r = co_await conn->Read(buf);
    if (r && *r > 0) co_await conn->Write(std::span(buf.data(), *r));
    conn->Close();
    co_return util::Result<void>{};
  }
};

struct EchoUdp : stack::UDPConnHandler {
  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn>,
                                         stack::UdpEndpoint) override {
    co_return util::Result<void>{};
  }
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                               std::span<const std::uint8_t> data,
                               stack::UdpEndpoint target) override {
    (void)conn->WriteFrom(data, target);
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  static util::ManualClock clock;
  static bool registered = [] {
    stack::RegisterOutputFn(
        [](std::span<const std::uint8_t> p) -> util::Result<std::size_t> { return p.size(); });
    stack::RegisterTCPConnHandler(std::make_shared<EchoTcp>());
    stack::RegisterUDPConnHandler(std::make_shared<EchoUdp>());
    return true;
  }();
  (void)registered;

  auto s = stack::NewLWIPStack(io.get_executor(), clock);
  if (!s) return 0;
  auto st = *s;
  auto run = [] {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  };
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::size_t n = (std::size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    if (n > in.size()) break;
    (void)st->Write(in.first(n));
    in = in.subspan(n);
    run();
    clock.advance(std::chrono::milliseconds(250));
    run();
  }
  (void)st->Write(in);
  run();
  clock.advance(std::chrono::seconds(3));
  run();
  st->Close();
  run();
  return 0;
}
