/*
 * Tests whether a packet listener carries UDP by sending a small DNS query and waiting for a
 * datagram from the resolver's own address. startUDPProbe runs the check on a separate task and
 * puts the result, or a fault turned into an error, on a channel it returns immediately. The
 * resolver is a process-wide setting behind a mutex, read once per started probe.
 */
#include "core/connectivity/udp_probe.h"

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/fault.h"

namespace connectivity {

namespace {

std::mutex resolverMu;
net::UdpEndpoint resolverSetting{boost::asio::ip::make_address_v4("1.1.1.1"), 53};

// Four attempts of 2 s make at most 8 s of reading, which fits inside the 12 s that the deferred
// verdict waits for a probe.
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
  // The packet connection is closed on every way out, a fault included.
  struct CloseOnExit {
    std::shared_ptr<net::PacketConn> c;
    ~CloseOnExit() { c->Close(); }
  } closeOnExit{conn};
  std::array<std::uint8_t, 512> buf{};
  int nilAddrReads = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Renewed for each attempt and shared by all reads in it, so stray datagrams cannot stretch an
    // attempt beyond its 2 s.
    conn->SetReadDeadline(clock.now() + kAttemptWait);
    auto write = conn->WriteTo(kQuery, net::Destination::udp(resolver));
    auto sent = co_await std::move(write);
    // A failed write uses up the attempt and moves on without waiting for a reply.
    if (!sent) continue;
    // Replies from anyone else (a stray datagram, a spoofer) do not count; keep reading until
    // this attempt's deadline.
    for (int reads = 0; reads < 64; ++reads) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) break;
      const net::Datagram& d = *got;
      // An unspecified address with port 0 names no sender. It ends the attempt and is counted, at
      // most once per attempt, so the final message can read "3 of 4".
      if (d.from.port == 0 && d.from.isIp() && d.from.address.ipAddress().is_unspecified()) {
        ++nilAddrReads;
        break;
      }
      // Only the sender's address and port are compared; the reply's content is not parsed, so
      // even a DNS error answer proves the path.
      if (d.from.isIp() && d.from.address.ipAddress() == resolver.address() &&
          d.from.port == resolver.port()) {
        co_return nullptr;
      }
    }
  }
  co_return platerrors::NewPlatformError(
      platerrors::ProxyServerUDPUnsupported,
      fmt::format("UDP connectivity check timed out (nil-addr reads: {} of {} attempts)",
                  nilAddrReads, kAttempts));
}

VerdictChannelRef startUDPProbe(util::Executor ex, util::Clock& clock,
                                std::shared_ptr<net::PacketListener> listener,
                                std::string faultMessage) {
  auto channel = VerdictChannel::make();
  auto task = [](VerdictChannelRef ch, util::Clock& c, std::shared_ptr<net::PacketListener> l,
                 std::string onFault) -> util::Task<void> {
    try {
      // Thrown inside the try so that a null listener reaches the channel as a verdict like any
      // other fault, rather than leaving the reader to time out.
      if (!l) throw std::runtime_error("no packet listener to probe");
      auto resolver = probeResolver();
      auto check = CheckUDPConnectivityWithDNS(l, resolver, c);
      auto err = co_await std::move(check);
      ch->send(err);
    } catch (...) {
      util::FaultLogger::global().report(
          "connectivity.udpProbe", "recovered panic in the UDP connectivity probe",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      ch->send(platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, onFault));
    }
  };
  boost::asio::co_spawn(ex, task(channel, clock, std::move(listener), std::move(faultMessage)),
                        boost::asio::detached);
  return channel;
}

}  // namespace connectivity
