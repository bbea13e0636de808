#include "core/connectivity/udp_probe.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace connectivity {

namespace {

std::mutex resolverMu;
net::UdpEndpoint resolverSetting{boost::asio::ip::make_address_v4("1.1.1.1"), 53};

constexpr int kAttempts = 4;
constexpr auto kAttemptWait = std::chrono::seconds(2);
// An A query for "com", recursion desired.
constexpr std::array<std::uint8_t, 21> kQuery = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'c',
                                                 'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01};

}  // namespace

net::UdpEndpoint probeResolver() {
  std::lock_guard lock(resolverMu);
  return resolverSetting;
}
void setProbeResolver(net::UdpEndpoint resolver) {
  std::lock_guard lock(resolverMu);
  resolverSetting = resolver;
}

util::Task<platerrors::PlatformErrorRef> CheckUDPConnectivityWithDNS(
    std::shared_ptr<net::PacketListener> listener, net::UdpEndpoint resolver, util::Clock& clock) {
  auto ctx = util::Context::background();
  auto listen = listener->ListenPacket(ctx);
  auto opened = co_await std::move(listen);
  if (!opened) {
    co_return platerrors::MakePlatformError(platerrors::ProxyServerUDPUnsupported,
                                            "failed to listen for UDP packets", {},
                                            platerrors::ToPlatformError(opened.error()));
  }
  auto conn = *opened;
  std::array<std::uint8_t, 512> buf{};
  int nilAddrReads = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    conn->SetReadDeadline(clock.now() + kAttemptWait);
    auto sent = co_await conn->WriteTo(kQuery, resolver);
    if (!sent) continue;
    // Replies from anyone else (a stray datagram, a spoofer) do not count; keep reading until
    // this attempt's deadline.
    for (int reads = 0; reads < 64; ++reads) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) break;
      const net::Datagram& d = *got;
      if (d.from == net::UdpEndpoint{}) {
        ++nilAddrReads;
        break;
      }
      if (d.from.address().to_string() == resolver.address().to_string() &&
          d.from.port() == resolver.port()) {
        conn->Close();
        co_return nullptr;
      }
    }
  }
  conn->Close();
  co_return platerrors::NewPlatformError(
      platerrors::ProxyServerUDPUnsupported,
      fmt::format("UDP connectivity check timed out (nil-addr reads: {} of {} attempts)",
                  nilAddrReads, kAttempts));
}

}  // namespace connectivity
