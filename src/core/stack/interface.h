// One network interface of the stack: its lwIP netifs and where the packets lwIP sends on them go
// (an output function, or a segmented one with the coalescer that joins TCP segments for it).
// The TUN is one; each device that adds its own interface to the stack is another. Internal to
// the adapter: the TUN and the device interfaces build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/stack/handlers.h"
#include "core/stack/segment_coalescer.h"
#include "util/result.h"

struct netif;

namespace stack {

class Interface {
 public:
  Interface();
  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Unique for the life of the process (lwIP's netif numbers are reused).
  std::uint64_t id() const { return id_; }

  // --- Stack lock held.
  void setOutputLocked(OutputFn fn);
  void setSegmentedOutputLocked(SegmentedOutputFn fn);
  // Hands on what the coalescer still holds; runs when the stack lock is released.
  void flushLocked();
  // One packet lwIP sent on one of this interface's netifs, made contiguous.
  util::Result<std::size_t> emitLocked(std::span<const std::uint8_t> packet);

 protected:
  // Whether the output functions run after the stack lock is released (see StackLock) instead of
  // under it.
  bool outputAfterUnlock_ = false;
  // Makes `n` one of this interface's netifs: lwIP's netif_add init function, with the
  // interface as the netif's state. MTU and checksum checks come from the settings below.
  static std::int8_t initNetif(netif* n);
  std::uint16_t mtu_ = 1500;
  // Whether lwIP verifies the checksums of what arrives; output checksums are always made.
  bool checkInput_ = true;
  char name_[2] = {'i', 'f'};

 private:
  util::Result<std::size_t> outputLocked(std::span<const std::uint8_t> packet,
                                         std::uint16_t segmentSize);

  const std::uint64_t id_;
  // Shared with the packets queued for them: a packet goes to the function it was sent to.
  std::shared_ptr<const OutputFn> output_;
  std::shared_ptr<const SegmentedOutputFn> segmentedOutput_;
  SegmentCoalescer coalescer_;  // what segmentedOutput_ has not been given yet
  const SegmentCoalescer::Emit emit_;
};

}  // namespace stack
