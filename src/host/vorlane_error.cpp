/*
 * Translates between the core's platform error, a system error, and VorlaneError as the form in
 * between. Outbound, the constructors build a VorlaneError and toSystemError() flattens it into a
 * code and a details string in user info. Inbound, toVorlaneError() reads those two entries back
 * as detailedJsonError, so converting a second time passes them on unchanged. The last-error
 * record takes the same inbound step before it is stored.
 */
#include "host/vorlane_error.h"

#include <nlohmann/json.hpp>

#include "host/host_log.h"

namespace host {

namespace {

std::string codeOfCase(VorlaneError::Case c) {
  switch (c) {
    case VorlaneError::Case::internalError:
      return std::string(platerrors::InternalError);
    case VorlaneError::Case::invalidConfig:
      return std::string(platerrors::InvalidConfig);
    case VorlaneError::Case::vpnPermissionNotGranted:
      return std::string(platerrors::VPNPermissionNotGranted);
    case VorlaneError::Case::setupSystemVPNFailed:
      return std::string(platerrors::SetupSystemVPNFailed);
    // detailedJsonError and platformError would land here, but errorCode() answers both itself
    // before asking this function.
    default:
      return "";
  }
}

VorlaneError messageCase(VorlaneError::Case c, std::string message) {
  VorlaneError e;
  e.kind = c;
  e.text = std::move(message);
  return e;
}

}  // namespace

std::string VorlaneError::errorCode() const {
  switch (kind) {
    case Case::detailedJsonError:
      return code;
    case Case::platformError:
      // A platformError without its object still reports a code, the internal one.
      return platform ? platform->Code : std::string(platerrors::InternalError);
    default:
      return codeOfCase(kind);
  }
}

std::string VorlaneError::detailsJson() const {
  switch (kind) {
    case Case::detailedJsonError:
      return text;
    case Case::platformError: {
      auto json = platerrors::MarshalJSONString(platform);
      if (json) return *json;
      // Despite the method's name this fallback is plain text, so a caller can't count on the
      // result parsing as JSON.
      return "error code = " + errorCode() + ", failed to fetch details";
    }
    default: {
      auto c = errorCode();
      auto json = platerrors::MarshalJSONString(platerrors::NewPlatformError(c, text));
      if (json) return *json;
      return "error code = " + c + ", message = " + text;
    }
  }
}

platform::SystemErrorRef VorlaneError::toSystemError() const {
  auto c = errorCode();
  // Every error gets the number 1, so the code string in user info is what tells kinds apart. The
  // localized description repeats that code; the message travels only inside the details.
  return std::make_shared<const platform::SystemError>(platform::SystemError{
      kVorlaneErrorDomain,
      1,
      {{platform::kLocalizedDescriptionKey, c}, {kErrorCodeKey, c}, {kJsonDetailsKey, detailsJson()}}});
}

VorlaneError toVorlaneError(const platform::SystemError& error) {
  auto json = error.userInfo.find(kJsonDetailsKey);
  // The details entry alone decides this branch; the error's domain is not compared.
  if (json != error.userInfo.end()) {
    VorlaneError e;
    e.kind = VorlaneError::Case::detailedJsonError;
    e.text = json->second;
    auto code = error.userInfo.find(kErrorCodeKey);
    e.code = code != error.userInfo.end() ? code->second : std::string(platerrors::InternalError);
    return e;
  }
  return messageCase(VorlaneError::Case::internalError, error.localizedDescription());
}

std::string marshalErrorJson(const platform::SystemError& error) {
  return toVorlaneError(error).detailsJson();
}

platform::SystemErrorRef newInternalVorlaneErrorWithMessage(std::string message) {
  return messageCase(VorlaneError::Case::internalError, std::move(message)).toSystemError();
}

platform::SystemErrorRef newInvalidConfigVorlaneErrorWithMessage(std::string message) {
  return messageCase(VorlaneError::Case::invalidConfig, std::move(message)).toSystemError();
}

platform::SystemErrorRef newVorlaneErrorFromPlatformError(const platerrors::PlatformErrorRef& err) {
  if (!err) return nullptr;
  VorlaneError e;
  e.kind = VorlaneError::Case::platformError;
  e.platform = err;
  return e.toSystemError();
}

platform::SystemErrorRef newVorlaneErrorFromNsError(const platform::SystemErrorRef& err) {
  if (!err) return nullptr;
  return toVorlaneError(*err).toSystemError();
}

void saveLastErrorWithNsError(platform::UserDefaults& defaults,
                              const platform::SystemErrorRef& error) {
  if (!error) {
    defaults.remove(kLastDisconnectErrorKey);
    return;
  }
  auto e = toVorlaneError(*error);
  // The details go in as a string, so their JSON is escaped inside the record and a reader parses
  // twice: the record, then errorJson.
  nlohmann::json record = {{"errorCode", e.errorCode()}, {"errorJson", e.detailsJson()}};
  try {
    // Strict encoding: text that is not UTF-8 fails here and leaves the stored record alone.
    defaults.set(kLastDisconnectErrorKey, record.dump());
  } catch (const std::exception& ex) {
    // Invalid bytes are replaced here because another strict dump would throw again inside the
    // handler.
    logError("failed to persist lastDisconnectError " +
             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " +
             ex.what());
  }
}

std::optional<std::string> loadLastErrorToIPCResponse(const platform::UserDefaults& defaults) {
  return defaults.string(kLastDisconnectErrorKey);
}

}  // namespace host
