#include "core/config/reconnect/methods.h"

#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/session_end.h"
#include "core/config/reconnect/state_file.h"
#include "core/vorlane/method_table.h"

namespace config::reconnect {

vorlane::InvokeMethodResult invokeSetReconnectPolicy(std::string_view input) {
  auto r = SetReconnectPolicy(input);
  if (!r) return {"", platerrors::ToPlatformError(r.error())};
  return {};
}

vorlane::InvokeMethodResult invokeSetReconnectPolicyPath(std::string_view input) {
  policyStore().setPath(std::string(input));
  return {};
}

vorlane::InvokeMethodResult invokeGetReconnectState(std::string_view) {
  auto bytes = reconnectState().readReconnectStateFile();
  return {bytes ? std::move(*bytes) : std::string(), nullptr};
}

vorlane::InvokeMethodResult invokeOnClientAbandoned(std::string_view) {
  OnClientAbandoned();
  return {};
}

vorlane::InvokeMethodResult invokeCloseVPN(std::string_view) {
  OnVPNClose();
  return vorlane::unsupportedResult();
}

}  // namespace config::reconnect
