// Gives freed heap memory back to the system after a wave of connections has ended. The allocator
// keeps what it once held (hundreds of MB after thousands of connections), which is memory the
// machine loses for as long as the tunnel runs.
#pragma once

#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace util {

// Counts live long-lived objects (connections); when fewer than half of the peak since the last
// trim remain and at least `kMinReleased` have ended, or the last of a few dozen has ended, a trim
// runs on a background thread.
void noteConnectionOpened();
void noteConnectionClosed();

inline constexpr std::size_t kMinReleased = 256;

// Asio keeps the reactor's record of every descriptor it has registered for reuse and never frees
// it. Made by the pool threads among each connection's other blocks, those small records would
// pin about a page per connection after a wave of connections has closed (20 MB after 5000),
// which no trim can give back. With this set, the trim thread makes the records ahead in batches
// while connections grow past what it has made: they sit together in its own arena, and new
// sockets of `io` take them from the reactor's free list.
void reserveSocketRecords(boost::asio::io_context& io);

// Records made ahead of the live connections, and per batch.
inline constexpr std::size_t kRecordHeadroom = 256;
inline constexpr std::size_t kRecordBatch = 512;

}  // namespace util
