// The tunnel's user-space TCP/IP stack: lwIP behind the adapter. The stack core (the stack lock,
// lwIP's timers, the pcb guards, the generation) serves several interfaces. The TUN is the first:
// packets from it go in through Write, packets for the applications leave through the registered
// output function, and every accepted TCP connection and every UDP source becomes a connection
// object handed to the registered handlers. Devices add interfaces of their own (AddInterface)
// and open connections from them. One stack per process at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/stack/device_interface.h"
#include "core/stack/handlers.h"
#include "util/clock.h"
#include "util/result.h"

namespace stack {

class LwipStack : public std::enable_shared_from_this<LwipStack> {
 public:
  ~LwipStack();
  LwipStack(const LwipStack&) = delete;
  LwipStack& operator=(const LwipStack&) = delete;

  // Feeds one IP packet from the TUN in. Returns its length, or "stack closed", "short IPv4
  // packet", "short IPv6 packet", "unknown IP version", "packet not handled". Never aborts on bad
  // input.
  util::Result<std::size_t> Write(std::span<const std::uint8_t> packet);
  // Stops the timers, removes the device interfaces, closes every connection and the listeners.
  // Idempotent.
  void Close();
  // Re-arms lwIP's timers (after the machine slept, for one).
  void RestartTimeouts();

  // Adds a device's interface to the running stack. The interface lives until it is removed, its
  // last reference goes or the stack closes.
  util::Result<std::shared_ptr<DeviceInterface>> AddInterface(InterfaceConfig config);

  const util::Executor& executor() const { return ex_; }
  // The tunnel takes the stack for its TUN once: true for the first caller only, so a stack that
  // an older tunnel still holds is never adopted by a new one.
  bool claimForTun() { return !tunClaimed_.exchange(true); }

  // Period of lwIP's timers (its TCP_TMR_INTERVAL), and of the reapers.
  static constexpr util::Duration kTick = std::chrono::milliseconds(50);
  static constexpr util::Duration kIdleReapEvery = std::chrono::seconds(5);
  static constexpr int kIdleReapEveryTicks = kIdleReapEvery / kTick;
  static constexpr util::Duration kIdleHalfCloseCutoff = std::chrono::seconds(300);
  static constexpr util::Duration kStallCheck = std::chrono::seconds(2);
  static constexpr util::Duration kStallCutoff = std::chrono::seconds(30);

 private:
  LwipStack(util::Executor ex, util::Clock& clock);
  void tick();
  void stallCheck();
  void reapIdleHalfClosed();
  void reapStalledReceive();
  void auditPcbs();
  friend util::Result<std::shared_ptr<LwipStack>> NewLWIPStack(util::Executor ex,
                                                               util::Clock& clock);

  const util::Executor ex_;
  util::Clock& clock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> tunClaimed_{false};
  std::mutex timerMu_;
  std::shared_ptr<util::Timer> tickTimer_, stallTimer_;
  int ticks_ = 0;
};

// Creates the stack. lwIP set-up failures are fatal; a second stack while one is open is refused.
// `clock` must outlive the stack and its connections.
util::Result<std::shared_ptr<LwipStack>> NewLWIPStack(util::Executor ex, util::Clock& clock);

// The open stack, if any: a device that needs the stack before the tunnel exists makes it, and
// the tunnel takes the one that is open instead of making a second.
std::shared_ptr<LwipStack> CurrentStack();

// Gives a packet buffer of at least 2048 bytes back to the pool; TakeBytes draws one.
void FreeBytes(std::vector<std::uint8_t>&& buf);
std::vector<std::uint8_t> TakeBytes();

}  // namespace stack
