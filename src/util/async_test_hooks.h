// Fault-injection points of util/async.h, for tests only.
#pragma once

namespace util {

// `hook` runs at the very end of every wait's start, on the thread that started it, once a fire()
// elsewhere may already have resumed the waiter (null: none).
void setSignalWaitStartHookForTest(void (*hook)());

}  // namespace util
