#include "core/stack/interface.h"

#include <atomic>
#include <vector>

#include "core/stack/adapter_state.h"
#include "core/stack/guards.h"
#include "core/stack/lwip_stack.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

namespace stack {

namespace {

constexpr std::size_t kPoolBufSize = 2048;

std::atomic<std::uint64_t> nextInterfaceId{1};

// lwIP's output for every netif of every interface, under the stack lock.
err_t netifOutput(netif* n, pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<Interface*>(n->state);
  util::Result<std::size_t> r;
  if (p->next == nullptr) {
    // One contiguous buffer: handed on as it is.
    r = self->emitLocked({static_cast<const std::uint8_t*>(p->payload), p->len});
  } else {
    auto buf = p->tot_len <= kPoolBufSize ? TakeBytes() : std::vector<std::uint8_t>(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    r = self->emitLocked({buf.data(), p->tot_len});
    FreeBytes(std::move(buf));
  }
  return r ? ERR_OK : ERR_IF;
}

}  // namespace

Interface::Interface()
    : id_(nextInterfaceId.fetch_add(1)),
      emit_([this](std::span<const std::uint8_t> packet, std::uint16_t segmentSize) {
        return outputLocked(packet, segmentSize);
      }) {}

std::int8_t Interface::initNetif(netif* n) {
  auto* self = static_cast<Interface*>(n->state);
  n->name[0] = self->name_[0];
  n->name[1] = self->name_[1];
  n->mtu = self->mtu_;
  n->output = netifOutput;
  NETIF_SET_CHECKSUM_CTRL(
      n, NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP | NETIF_CHECKSUM_GEN_TCP |
             (self->checkInput_
                  ? NETIF_CHECKSUM_CHECK_IP | NETIF_CHECKSUM_CHECK_UDP | NETIF_CHECKSUM_CHECK_TCP
                  : 0));
  return ERR_OK;
}

void Interface::setOutputLocked(OutputFn fn) {
  // What the previous registration joined still belongs to it.
  flushLocked();
  segmentedOutput_ = nullptr;
  output_ = fn ? std::make_shared<const OutputFn>(std::move(fn)) : nullptr;
}

void Interface::setSegmentedOutputLocked(SegmentedOutputFn fn) {
  segmentedOutput_ = fn ? std::make_shared<const SegmentedOutputFn>(std::move(fn)) : nullptr;
}

void Interface::flushLocked() {
  if (coalescer_.pending() && segmentedOutput_) coalescer_.flush(emit_);
}

util::Result<std::size_t> Interface::emitLocked(std::span<const std::uint8_t> packet) {
  if (segmentedOutput_) {
    // Joined segments leave once lwIP is done sending for this call (see StackLock).
    coalescer_.add(packet, emit_);
    return packet.size();
  }
  if (!output_) {
    warnOnce("output function not set");
    return util::fail("output function not set");
  }
  return outputLocked(packet, 0);
}

util::Result<std::size_t> Interface::outputLocked(std::span<const std::uint8_t> packet,
                                                  std::uint16_t segmentSize) {
  if (!outputAfterUnlock_) {
    return segmentedOutput_ ? (*segmentedOutput_)(packet, segmentSize) : (*output_)(packet);
  }
  detail::QueuedOutput out;
  if (segmentedOutput_) {
    out.segmented = segmentedOutput_;
  } else {
    out.plain = output_;
  }
  out.bytes =
      packet.size() <= kPoolBufSize ? TakeBytes() : std::vector<std::uint8_t>(packet.size());
  std::copy(packet.begin(), packet.end(), out.bytes.begin());
  out.size = packet.size();
  out.segmentSize = segmentSize;
  detail::queueOutputLocked(std::move(out));
  return packet.size();
}

}  // namespace stack
