#include "core/tun2socks/seams.h"

#include <mutex>

namespace tun2socks::seams {

namespace {
std::mutex mu;
std::function<std::uint64_t()> activitySource;

// Listens for nothing: reached only for bypassed flows, and the pass-through bypasses none.
class NoDirectUDP final : public net::PacketListener {
 public:
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context) override {
    co_return util::fail("split tunnel: no destination is bypassed");
  }
};
}  // namespace

void SetTunnelActivitySource(std::function<std::uint64_t()> source) {
  std::lock_guard lock(mu);
  activitySource = std::move(source);
}
std::function<std::uint64_t()> tunnelActivitySource() {
  std::lock_guard lock(mu);
  return activitySource;
}

void LogDeferredUDPVerdict(const util::Error&) {}
void LogIPv6Refused(const std::string&, std::uint64_t) {}

std::pair<std::uint64_t, std::uint64_t> BeginSessionTraffic() { return {0, 0}; }
void WriteSessionTraffic(std::uint64_t, std::uint64_t) {}

std::shared_ptr<net::StreamDialer> AppleSplitSession::StreamDialer(
    std::shared_ptr<net::StreamDialer> tunnel) {
  return tunnel;
}
std::shared_ptr<net::PacketListener> AppleSplitSession::UDPListener(std::function<bool()>) {
  return std::make_shared<NoDirectUDP>();
}
bool AppleSplitSession::AppleSplitBypassUDP(const net::UdpEndpoint&) const { return false; }
bool AppleSplitSession::AppleSplitDirectPacket(std::span<const std::uint8_t>, bool) const {
  return false;
}
void AppleSplitSession::Close() {}

}  // namespace tun2socks::seams
