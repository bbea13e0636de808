/*
 * Builds the result with no value and the unsupported error converted.
 */
#include "core/methods/method.h"

namespace methods {

MethodResult unsupportedResult() {
  return {"", platerrors::ToPlatformError(util::errUnsupported())};
}

}  // namespace methods
