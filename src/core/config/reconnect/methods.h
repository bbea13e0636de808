// The named methods this module answers through InvokeMethod.
#pragma once

#include <string_view>

#include "core/vorlane/vorlane.h"

namespace config::reconnect {

vorlane::InvokeMethodResult invokeSetReconnectPolicy(std::string_view input);
vorlane::InvokeMethodResult invokeSetReconnectPolicyPath(std::string_view input);
vorlane::InvokeMethodResult invokeGetReconnectState(std::string_view input);
vorlane::InvokeMethodResult invokeOnClientAbandoned(std::string_view input);
vorlane::InvokeMethodResult invokeCloseVPN(std::string_view input);

}  // namespace config::reconnect
