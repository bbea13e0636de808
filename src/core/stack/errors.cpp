#include "core/stack/errors.h"

#include <system_error>

namespace stack {

const util::Error& errAppReset() {
  static const util::Error e =
      util::Error::wrap("the app's tcp flow was reset",
                        util::Error::fromCode(std::make_error_code(std::errc::connection_reset)))
          .withFlags(util::ErrorFlag::kResetsFlow);
  return e;
}

const util::Error& errClosedPipe() {
  static const util::Error e("io: read/write on closed pipe");
  return e;
}

const util::Error& errInterfaceRemoved() {
  static const util::Error e("stack: network interface removed");
  return e;
}

util::Error appResetError(std::string_view text) {
  return util::Error::wrap(text, errAppReset()).withFlags(util::ErrorFlag::kResetsFlow);
}

}  // namespace stack
