// Internal to src/proto: the receiving side of a packet connection whose datagrams arrive on a
// connection that cannot time out a read (a relay's UDP association, frames inside a stream). One
// pump per connection reads ahead into the inbox for the connection's whole life; ReadFrom waits
// on the inbox under its own deadline.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "net/packet.h"
#include "util/clock.h"

namespace proto::detail {

class PacketInbox : public std::enable_shared_from_this<PacketInbox> {
 public:
  // Replies waiting for a reader, like a socket's receive buffer; later ones are dropped.
  static constexpr std::size_t kLimit = 128;

  // The clock outlives the inbox.
  PacketInbox(util::Executor ex, util::Clock& clock) : ex_(std::move(ex)), clock_(clock) {}

  // From the pump: one datagram, dropped when kLimit already wait. False once the inbox has
  // ended, so the pump stops.
  bool push(std::vector<std::uint8_t> payload, net::Destination from);
  // No more datagrams: readers take what is queued, then get `err`. The first end wins.
  void end(util::Error err);
  // Reads fail from now on with "use of closed network connection", queued datagrams or not.
  void close();

  // ReadFrom: the next datagram into `buf` (too small a buffer fails that read), or the end's
  // error, or a timeout once the deadline passes.
  util::Task<util::Result<net::Datagram>> read(std::span<std::uint8_t> buf);
  void setDeadline(std::optional<util::TimePoint> when);

 private:
  struct Item {
    std::vector<std::uint8_t> payload;
    net::Destination from;
  };
  // Under mu_: the waiting reader, removed, to be woken after the lock is released.
  std::shared_ptr<util::Signal> takeWaiterLocked() { return std::exchange(waiter_, nullptr); }

  const util::Executor ex_;
  util::Clock& clock_;
  std::mutex mu_;
  std::deque<Item> items_;
  std::optional<util::Error> end_;
  bool closed_ = false;
  std::optional<util::TimePoint> deadline_;
  std::shared_ptr<util::Signal> waiter_;
};

}  // namespace proto::detail
