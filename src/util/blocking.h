// Work that cannot be made asynchronous (a synchronous file write, a library's blocking call)
// runs on a small pool of its own, never on the pool that serves the coroutines, and is awaited.
#pragma once

#include <functional>

#include "util/async.h"

namespace util {

// Runs `fn` on the blocking pool and resumes the caller on its own executor when it is done.
// Exceptions of `fn` are caught and logged as faults.
Task<void> runBlocking(std::function<void()> fn);

}  // namespace util
