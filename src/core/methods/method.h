// What a named method of the core is: a handler from input text to a value or a platform error.
// Modules of every layer define their methods against this; the method table of the client
// layer collects them, so no module needs to see the layer above it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/platerrors/platerrors.h"

namespace methods {

struct MethodResult {
  std::string Value;
  platerrors::PlatformErrorRef Error;
};

using MethodHandler = std::function<MethodResult(std::string_view input)>;

// The result for a method the platform does not support: ERR_INTERNAL_ERROR "unsupported
// operation".
MethodResult unsupportedResult();

}  // namespace methods
