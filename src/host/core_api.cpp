#include "host/core_api.h"

#include "core/connectivity/connectivity.h"
#include "core/tun2socks/tunnel.h"

namespace host {

namespace {

class RealCore final : public CoreApi {
 public:
  vorlane::NewClientResult newClient(const std::string& dataDir, const std::string& keyId,
                                     const std::string& transportConfig) override {
    vorlane::ClientConfig config;
    config.DataDir = dataDir;
    return config.New(keyId, transportConfig);
  }
  vorlane::TCPAndUDPConnectivityResult checkTCPAndUDPConnectivity(
      const std::shared_ptr<vorlane::Client>& client) override {
    auto r = connectivity::CheckTCPAndUDPConnectivity(client, client);
    return {r.tcp, r.udp};
  }
  tun2socks::ConnectVorlaneTunnelResult connectTunnel(std::shared_ptr<tun2socks::TunWriter> writer,
                                                      std::shared_ptr<vorlane::Client> client,
                                                      bool udpEnabled) override {
    return tun2socks::ConnectVorlaneTunnel(std::move(writer), std::move(client), udpEnabled);
  }
  vorlane::InvokeMethodResult invokeMethod(std::string_view method,
                                           std::string_view input) override {
    return vorlane::InvokeMethod(method, input);
  }
};

}  // namespace

std::shared_ptr<CoreApi> realCore() {
  static auto core = std::make_shared<RealCore>();
  return core;
}

}  // namespace host
