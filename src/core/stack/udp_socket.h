// A UDP socket on a device interface of the stack: an lwIP UDP pcb bound to one of the
// interface's addresses and to its netif, sending to and receiving from any address and port.
// A net::PacketConn, so whatever speaks packet connections can use it. Owned by its user;
// dropping the last reference closes it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/stack/handlers.h"
#include "net/packet.h"
#include "util/clock.h"

struct udp_pcb;
struct pbuf;

namespace stack {

class UdpSocket final : public net::PacketConn {
 public:
  // Datagrams waiting for a reader, like a socket's receive buffer; later ones are dropped.
  static constexpr std::size_t kInboxLimit = 512;

  // Shared with the pcb's receive callback, which holds it as a plain pointer: the pcb is
  // removed, under the stack lock, before the state can go.
  struct State {
    State(util::Clock& c, UdpEndpoint l) : clock(c), local(std::move(l)) {}
    util::Clock& clock;
    const UdpEndpoint local;
    udp_pcb* pcb = nullptr;  // stack lock; null once closed

    std::mutex mu;  // taken after the stack lock
    struct Received {
      std::vector<std::uint8_t> data;
      UdpEndpoint from;
    };
    std::deque<Received> inbox;
    std::optional<util::Error> closeErr;  // set once closed: what reads and writes fail with
    std::optional<util::TimePoint> deadline;
    std::shared_ptr<util::Signal> waiter;

    // Stack lock held: takes `p` as this socket's pcb and receives through it.
    void attachLocked(udp_pcb* p);
    // Stack lock held: one datagram from lwIP (freed here).
    void receiveLocked(pbuf* p, UdpEndpoint from);
    // Stack lock held: removes the pcb; reads and writes fail with `why` from now on.
    void closeLocked(const util::Error& why);
  };

  explicit UdpSocket(std::shared_ptr<State> s);
  ~UdpSocket() override;

  // PacketConn. One reader at a time. A datagram larger than `buf` is dropped with an error.
  util::Task<util::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override;
  // Sends at once (the coroutine never suspends); IPv4 destinations only.
  util::Task<util::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                                net::Destination to) override;
  void SetReadDeadline(std::optional<util::TimePoint> when) override;
  void Close() override;

  util::Result<std::size_t> SendTo(std::span<const std::uint8_t> data, UdpEndpoint to);
  UdpEndpoint LocalAddr() const { return s_->local; }

 private:
  const std::shared_ptr<State> s_;
};

}  // namespace stack
