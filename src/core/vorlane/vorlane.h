// The exported surface of the core package `vorlane`, as the host sees it: method-name constants,
// the named-method gateway and the process-wide backend configuration. Client construction and
// the connectivity check join this header with their modules.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/methods/method.h"
#include "core/platerrors/platerrors.h"

namespace vorlane {

inline constexpr std::string_view MethodCloseVPN = "CloseVPN";
inline constexpr std::string_view MethodEraseServiceStorage = "EraseServiceStorage";
inline constexpr std::string_view MethodEstablishVPN = "EstablishVPN";
inline constexpr std::string_view MethodFetchResource = "FetchResource";
inline constexpr std::string_view MethodParseTunnelConfig = "ParseTunnelConfig";
inline constexpr std::string_view MethodSetVPNStateChangeListener = "SetVPNStateChangeListener";

using InvokeMethodResult = methods::MethodResult;

struct TCPAndUDPConnectivityResult {
  platerrors::PlatformErrorRef TCPError;
  platerrors::PlatformErrorRef UDPError;
};

// The base folder of the per-service storage. One object per process; readers and writers may be
// on any thread.
class BackendConfig {
 public:
  std::string DataDir() const;
  void SetDataDir(std::string dir);

 private:
  mutable std::mutex mu_;
  std::string dataDir_;
};

// The same object on every call.
BackendConfig& GetBackendConfig();

// Calls the core service named `method` (exact, case-sensitive) with `input`. Never throws: a
// fault below the handler comes back as ERR_INTERNAL_ERROR "panic in <method>: ...".
InvokeMethodResult InvokeMethod(std::string_view method, std::string_view input);

}  // namespace vorlane
