#include "core/stack/udp_socket.h"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>

#include "core/stack/adapter_state.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace stack {

using detail::StackLock;
using util::Result;

namespace {

// IPv4 and UDP headers leave this much of lwIP's 16-bit lengths for the payload.
constexpr std::size_t kMaxPayload = 0xFFFF - 20 - 8;

void recvFn(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  if (p == nullptr) return;
  auto* s = static_cast<UdpSocket::State*>(arg);
  boost::asio::ip::address_v4 from(ntohl(ip4_addr_get_u32(ip_2_ip4(addr))));
  s->receiveLocked(p, UdpEndpoint(from, port));
}

util::Error timeoutError() {
  return util::Error("i/o timeout", util::ErrorFlag::kTimeout);
}

}  // namespace

void UdpSocket::State::attachLocked(udp_pcb* p) {
  pcb = p;
  udp_recv(p, recvFn, this);
}

void UdpSocket::State::receiveLocked(pbuf* p, UdpEndpoint from) {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu);
    if (!closeErr && inbox.size() < kInboxLimit) {
      std::vector<std::uint8_t> data(p->tot_len);
      pbuf_copy_partial(p, data.data(), p->tot_len, 0);
      inbox.push_back({std::move(data), std::move(from)});
      wake = std::exchange(waiter, nullptr);
    }
  }
  pbuf_free(p);
  // Posts the reader's resumption: it never runs here, under the stack lock.
  if (wake) wake->fire();
}

void UdpSocket::State::closeLocked(const util::Error& why) {
  if (pcb != nullptr) {
    udp_remove(pcb);
    pcb = nullptr;
  }
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu);
    if (!closeErr) closeErr = why;
    inbox.clear();
    wake = std::exchange(waiter, nullptr);
  }
  if (wake) wake->fire();
}

UdpSocket::UdpSocket(std::shared_ptr<State> s) : s_(std::move(s)) {}

UdpSocket::~UdpSocket() {
  Close();
}

util::Task<Result<net::Datagram>> UdpSocket::ReadFrom(std::span<std::uint8_t> buf) {
  auto s = s_;
  auto ex = co_await boost::asio::this_coro::executor;
  State::Received got;
  // Each pass ends the read or waits for one event: a datagram, the deadline, a new deadline or
  // the end of the socket.
  for (;;) {
    std::shared_ptr<util::Signal> sig;
    std::shared_ptr<util::Timer> timer;
    std::shared_ptr<util::Signal> displaced;
    {
      std::lock_guard lock(s->mu);
      if (!s->inbox.empty()) {
        got = std::move(s->inbox.front());
        s->inbox.pop_front();
        break;
      }
      if (s->closeErr) co_return util::fail(*s->closeErr);
      if (s->deadline && s->clock.now() >= *s->deadline) co_return util::fail(timeoutError());
      sig = util::Signal::make(ex);
      displaced = std::exchange(s->waiter, sig);
      if (s->deadline) {
        timer = s->clock.schedule(*s->deadline - s->clock.now(), [sig] { sig->fire(); });
      }
    }
    if (displaced) displaced->fire();
    co_await sig->wait();
    if (timer) timer->cancel();
  }
  if (got.data.size() > buf.size()) co_return util::fail("stack: datagram larger than the buffer");
  std::copy(got.data.begin(), got.data.end(), buf.begin());
  co_return net::Datagram{got.data.size(), got.from};
}

util::Task<Result<std::size_t>> UdpSocket::WriteTo(std::span<const std::uint8_t> data,
                                                   net::Destination to) {
  // Names are resolved by whoever rides on the interface: the device only moves IP packets.
  if (!to.isIp()) co_return util::fail("stack: udp send: IPv4 destinations only");
  co_return SendTo(data, to.udpEndpoint());
}

Result<std::size_t> UdpSocket::SendTo(std::span<const std::uint8_t> data, UdpEndpoint to) {
  if (!to.address().is_v4()) return util::fail("stack: udp send: IPv4 destinations only");
  if (data.size() > kMaxPayload) return util::fail("stack: udp send: datagram too large");
  StackLock sl;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closeErr) return util::fail(*s_->closeErr);
  }
  if (s_->pcb == nullptr) return util::fail("stack: udp socket closed");
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_REF);
  if (p == nullptr) return util::fail("pbuf allocation failed");
  p->payload = const_cast<std::uint8_t*>(data.data());
  ip_addr_t dst;
  ip_addr_set_ip4_u32_val(dst, htonl(to.address().to_v4().to_uint()));
  // The pcb is bound to the interface's netif: the datagram leaves there, whatever the
  // destination.
  const err_t err = udp_sendto(s_->pcb, p, &dst, to.port());
  pbuf_free(p);
  if (err != ERR_OK) {
    return util::fail("stack: udp send failed, lwip error code " + std::to_string(err));
  }
  return data.size();
}

void UdpSocket::SetReadDeadline(std::optional<util::TimePoint> when) {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(s_->mu);
    s_->deadline = when;
    wake = std::exchange(s_->waiter, nullptr);  // the waiting reader re-checks the new deadline
  }
  if (wake) wake->fire();
}

void UdpSocket::Close() {
  StackLock sl;
  s_->closeLocked(util::Error("stack: udp socket closed"));
}

}  // namespace stack
