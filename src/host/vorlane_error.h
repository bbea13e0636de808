// VorlaneError: the host's error family, which every start failure is reported with, carried to
// the app as a system error whose user info holds the error code and a details JSON; and the store
// of the last disconnect error that the app fetches after a failure.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/platerrors/platerrors.h"
#include "platform/defaults.h"
#include "platform/system_error.h"

namespace host {

inline constexpr const char* kVorlaneErrorDomain = "com.quillvpn.client.DetailedJsonError";
inline constexpr const char* kErrorCodeKey = "DetailedJsonError_ErrorCode";
inline constexpr const char* kJsonDetailsKey = "VorlaneJsonError_JsonDetails";
inline constexpr const char* kLastDisconnectErrorKey = "lastDisconnectError";

struct VorlaneError {
  enum class Case {
    detailedJsonError,
    platformError,
    internalError,
    invalidConfig,
    vpnPermissionNotGranted,
    setupSystemVPNFailed,
  };
  Case kind = Case::internalError;
  std::string code;         // detailedJsonError's carried code
  std::string text;         // detailedJsonError's JSON, or the message of the message cases
  platerrors::PlatformErrorRef platform;  // platformError

  std::string errorCode() const;
  std::string detailsJson() const;
  // As a system error object for the platform and the app.
  platform::SystemErrorRef toSystemError() const;
};

// Any error as a VorlaneError: one of ours keeps its code and JSON; any other becomes
// internalError with its localized description.
VorlaneError toVorlaneError(const platform::SystemError& error);
std::string marshalErrorJson(const platform::SystemError& error);

// HostBridge's error constructors (null in, null out where the input can be null).
platform::SystemErrorRef newInternalVorlaneErrorWithMessage(std::string message);
platform::SystemErrorRef newInvalidConfigVorlaneErrorWithMessage(std::string message);
platform::SystemErrorRef newVorlaneErrorFromPlatformError(const platerrors::PlatformErrorRef& err);
platform::SystemErrorRef newVorlaneErrorFromNsError(const platform::SystemErrorRef& err);

// The last-error record in the extension's own defaults: {"errorCode", "errorJson"}.
void saveLastErrorWithNsError(platform::UserDefaults& defaults,
                              const platform::SystemErrorRef& error);
std::optional<std::string> loadLastErrorToIPCResponse(const platform::UserDefaults& defaults);

}  // namespace host
