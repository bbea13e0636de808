// Result<T>: a value or an Error. tl::expected is used because both g++ 12 and clang 14 accept it
// with libstdc++ 12, which offers std::expected to g++ only.
#pragma once

#include <tl/expected.hpp>

#include "util/error.h"

namespace util {

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace util
