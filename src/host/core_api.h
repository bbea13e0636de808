// The core as the host calls it: client construction, the connectivity check, the tunnel device
// and the named-method gateway. The provider and the host bridge reach the core only through this,
// so their logic runs against a recording fake in tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/tun2socks/tun2socks.h"
#include "core/vorlane/client.h"
#include "core/vorlane/vorlane.h"

namespace host {

class CoreApi {
 public:
  virtual ~CoreApi() = default;
  virtual vorlane::NewClientResult newClient(const std::string& dataDir, const std::string& keyId,
                                             const std::string& transportConfig) = 0;
  // Blocks until the check is done.
  virtual vorlane::TCPAndUDPConnectivityResult checkTCPAndUDPConnectivity(
      const std::shared_ptr<vorlane::Client>& client) = 0;
  virtual tun2socks::ConnectVorlaneTunnelResult connectTunnel(
      std::shared_ptr<tun2socks::TunWriter> writer, std::shared_ptr<vorlane::Client> client,
      bool udpEnabled) = 0;
  virtual vorlane::InvokeMethodResult invokeMethod(std::string_view method,
                                                   std::string_view input) = 0;
};

// The process's core.
std::shared_ptr<CoreApi> realCore();

}  // namespace host
