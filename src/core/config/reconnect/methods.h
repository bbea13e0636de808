// The named methods this module answers through InvokeMethod.
#pragma once

#include <string_view>

#include "core/methods/method.h"

namespace config::reconnect {

methods::MethodResult invokeSetReconnectPolicy(std::string_view input);
methods::MethodResult invokeSetReconnectPolicyPath(std::string_view input);
methods::MethodResult invokeGetReconnectState(std::string_view input);
methods::MethodResult invokeOnClientAbandoned(std::string_view input);
methods::MethodResult invokeCloseVPN(std::string_view input);

}  // namespace config::reconnect
