/*
 * Forwards named calls to the policy store, the reconnect state file and the session-end hooks,
 * and packs the outcome as a text and an error.
 */
#include "core/config/reconnect/methods.h"

#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/session_end.h"
#include "core/config/reconnect/state_file.h"

namespace config::reconnect {

methods::MethodResult invokeSetReconnectPolicy(std::string_view input) {
  auto r = SetReconnectPolicy(input);
  if (!r) return {"", platerrors::ToPlatformError(r.error())};
  return {};
}

methods::MethodResult invokeSetReconnectPolicyPath(std::string_view input) {
  policyStore().setPath(std::string(input));
  return {};
}

// A state that yields no bytes comes back as an empty text with a null error.
methods::MethodResult invokeGetReconnectState(std::string_view) {
  auto bytes = reconnectState().readReconnectStateFile();
  return {bytes ? std::move(*bytes) : std::string(), nullptr};
}

methods::MethodResult invokeOnClientAbandoned(std::string_view) {
  OnClientAbandoned();
  return {};
}

// The close hook has already run when the caller is told that the method is unsupported.
methods::MethodResult invokeCloseVPN(std::string_view) {
  OnVPNClose();
  return methods::unsupportedResult();
}

}  // namespace config::reconnect
