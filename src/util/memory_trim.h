// Gives freed heap memory back to the system after a wave of connections has ended. The allocator
// keeps what it once held (hundreds of MB after thousands of connections), which is memory the
// machine loses for as long as the tunnel runs.
#pragma once

#include <cstddef>

namespace util {

// Counts live long-lived objects (connections); when fewer than half of the peak since the last
// trim remain and at least `kMinReleased` have ended, or the last of a few dozen has ended, a trim
// runs on a background thread.
void noteConnectionOpened();
void noteConnectionClosed();

inline constexpr std::size_t kMinReleased = 256;

}  // namespace util
