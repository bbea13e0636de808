// PlatformError: the error value of every exported call of the core, with its JSON form, and the
// table of error codes shared with the host.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace platerrors {

using ErrorCode = std::string_view;

inline constexpr ErrorCode InternalError = "ERR_INTERNAL_ERROR";
inline constexpr ErrorCode InvalidConfig = "ERR_INVALID_CONFIG";
inline constexpr ErrorCode FetchConfigFailed = "ERR_FETCH_CONFIG_FAILURE";
inline constexpr ErrorCode ProviderError = "ERR_PROVIDER";
inline constexpr ErrorCode RequiredRouteUnavailable = "ERR_REQUIRED_ROUTE_UNAVAILABLE";
inline constexpr ErrorCode ProxyServerUnreachable = "ERR_PROXY_SERVER_UNREACHABLE";
inline constexpr ErrorCode ProxyServerWriteFailed = "ERR_PROXY_SERVER_WRITE_FAILURE";
inline constexpr ErrorCode ProxyServerReadFailed = "ERR_PROXY_SERVER_READ_FAILURE";
inline constexpr ErrorCode ProxyServerUDPUnsupported = "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED";
inline constexpr ErrorCode SetupTrafficHandlerFailed = "ERR_TRAFFIC_HANDLER_SETUP_FAILURE";
inline constexpr ErrorCode Unauthenticated = "ERR_CLIENT_UNAUTHENTICATED";
inline constexpr ErrorCode DataTransmissionFailed = "ERR_DATA_TRANSMISSION_FAILURE";
inline constexpr ErrorCode OperationCanceled = "ERR_OPERATION_CANCELED_BY_USER";
inline constexpr ErrorCode ResolveIPFailed = "ERR_RESOLVE_IP_FAILURE";
inline constexpr ErrorCode DisconnectSystemVPNFailed = "ERR_SYSTEM_VPN_DISCONNECT_FAILURE";
inline constexpr ErrorCode SetupSystemVPNFailed = "ERR_SYSTEM_VPN_SETUP_FAILURE";
inline constexpr ErrorCode VPNPermissionNotGranted = "ERR_VPN_PERMISSION_NOT_GRANTED";

struct PlatformError;
// Platform errors are shared immutably; a correction makes a copy (never an in-place edit, which
// would race with other holders).
using PlatformErrorRef = std::shared_ptr<const PlatformError>;

struct PlatformError {
  std::string Code;
  std::string Message;
  // Extra facts; std::map keeps the keys in ascending byte order, as the JSON form wants them.
  std::map<std::string, nlohmann::json> Details;
  PlatformErrorRef Cause;

  // "(" code ")" message, a blank code reading ERR_INTERNAL_ERROR, then ": " and the cause's text.
  std::string Error() const;
  PlatformErrorRef Unwrap() const { return Cause; }
};

PlatformErrorRef NewPlatformError(ErrorCode code, std::string message);
// A platform error with details and a cause: the usual shape inside the core.
PlatformErrorRef MakePlatformError(ErrorCode code, std::string message,
                                   std::map<std::string, nlohmann::json> details = {},
                                   PlatformErrorRef cause = nullptr);

// Null stays null. A platform error comes back as it is, or as a corrected copy when its code is
// blank after trimming white space.
PlatformErrorRef ToPlatformError(const PlatformErrorRef& err);
// An error value carrying a platform error at its top (see asError) is handled as above; any other
// error becomes ERR_INTERNAL_ERROR with the error's text. Causes are not searched.
PlatformErrorRef ToPlatformError(const util::Error& err);
PlatformErrorRef ToPlatformError(const std::optional<util::Error>& err);

// The JSON text: keys "code", "message", "details" (when not empty), "cause" (when set), a blank
// code of the error itself written as ERR_INTERNAL_ERROR. Text that is not valid UTF-8 is
// written with replacement characters.
util::Result<std::string> MarshalJSONString(const PlatformErrorRef& err);

// Carries a platform error through code that speaks util::Error; the text is the error's Error().
util::Error asError(const PlatformErrorRef& err);

}  // namespace platerrors
