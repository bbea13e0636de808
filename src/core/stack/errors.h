// Error values of the stack adapter that callers compare against.
#pragma once

#include "util/error.h"

namespace stack {

// "the app's tcp flow was reset: <connection reset>": every error that records a reset of the
// application's flow wraps it; it carries ResetsFlow so the relay resets the proxied flow too.
const util::Error& errAppReset();
// The error of reads and writes on a connection that is closed on our side.
const util::Error& errClosedPipe();
// What the connections and sockets of a removed device interface end with, and what its calls
// fail with afterwards ("stack: network interface removed").
const util::Error& errInterfaceRemoved();
// An error text of ours that wraps the application-reset sentinel ("text: <sentinel>").
util::Error appResetError(std::string_view text);

}  // namespace stack
