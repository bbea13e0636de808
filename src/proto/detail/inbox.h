// Internal to src/proto: what a demultiplexer (a Mux.Cool carrier, a datagram reader) has received
// for one consumer and the consumer has not yet taken. One producer and one consumer, each on any
// thread; the consumer waits without a coroutine of its own. The byte bound keeps one slow consumer
// from holding an unbounded amount: stream data makes the producer wait for room, datagrams past
// it are dropped, as a full socket buffer would drop them.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "net/packet.h"
#include "proto/detail/waker.h"
#include "util/clock.h"

namespace proto::detail {

// Made with std::make_shared: its timers hold it weakly.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  explicit Inbox(std::size_t capacity) : capacity_(capacity) {}

  // Producer. Stream data is always taken (the producer then waits for room); a datagram that
  // does not fit is dropped (false).
  void pushBytes(std::span<const std::uint8_t> data);
  bool pushDatagram(std::span<const std::uint8_t> data, const net::Destination& from);
  // Ends the data: nullopt is a clean end (reads return 0 once the queue is empty), an error fails
  // the reads after the queued data. The first end counts.
  void finish(std::optional<util::Error> err = std::nullopt);
  // Waits until the queue is below its bound, the consumer has gone, or `limit` passes; true when
  // there is room (or nobody to wait for), false when the time ran out or the wait was cancelled.
  util::Task<bool> waitForRoom(util::Clock& clock, util::Duration limit);
  bool full() const;

  // Consumer. A stream read takes bytes across queued pieces; 0 at a clean end.
  util::Task<util::Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // One datagram; one larger than `buf` is cut to it. Fails with a timeout error once the deadline
  // set by setDeadline passes (on `clock`).
  util::Task<util::Result<net::Datagram>> readDatagram(std::span<std::uint8_t> buf,
                                                       util::Clock& clock);
  void setDeadline(std::optional<util::TimePoint> when);
  // The consumer is gone: queued data is dropped, later pushes too, and waiting reads fail with
  // `err`.
  void close(util::Error err);

  std::size_t queuedBytes() const;

 private:
  struct Piece {
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    net::Destination from;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Piece> queue_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  std::optional<util::Error> endErr_;
  std::optional<util::Error> closedErr_;
  std::optional<util::TimePoint> deadline_;
  Waker dataWaker_;  // the consumer waits here
  Waker roomWaker_;  // the producer waits here
};

}  // namespace proto::detail
