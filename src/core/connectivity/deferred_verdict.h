// The deferred UDP verdict: a connectivity check may report "connected" as soon as TCP is proven
// and deliver its UDP verdict later. The tunnel attaches to it so that DNS stays on the fallback
// until the verdict arrives. Every check starts a new generation; verdicts of older generations
// are dropped, so a slow probe of an earlier check can never overwrite a newer answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connectivity/verdict_channel.h"
#include "net/packet.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/error.h"

namespace connectivity {

// Called with no error when UDP is supported, else with the reason it is not.
using VerdictApply = std::function<void(std::optional<util::Error>)>;

inline constexpr util::Duration kUDPVerdictWait = std::chrono::seconds(12);

class DeferredUDPVerdict {
 public:
  // Tasks (awaits, re-checks) run on `ex`; time limits follow `clock`, which outlives this object
  // and its tasks. The tasks share the state, so destroying this object while one still runs is
  // safe: the task finishes on the state it holds.
  DeferredUDPVerdict(util::Executor ex, util::Clock& clock);
  // The process's one state, on the process runtime.
  static DeferredUDPVerdict& global();

  // Starts a new generation and forgets everything of the old one; returns the new generation.
  std::uint64_t reset();
  // A check of generation `gen` reported connected on `listener` and owes its UDP verdict.
  void arm(std::uint64_t gen, std::shared_ptr<net::PacketListener> listener);
  // Waits (on its own task) at most 12 s for `channel` and settles generation `gen` with it.
  void await(std::uint64_t gen, VerdictChannelRef channel);
  void settle(std::uint64_t gen, platerrors::PlatformErrorRef err);
  // Registers `apply` for the verdict. False when no verdict is armed or settled (the caller
  // decides alone) or `apply` is empty.
  bool attach(std::shared_ptr<net::PacketListener> listener, VerdictApply apply);
  // "<generation>:pending|supported|unsupported", or empty when nothing is armed or settled.
  std::string state() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Whether two listeners carry datagrams over the same path: the same object, or equal identities
// from the registered path identity. A fault counts as different.
bool samePacketListener(const std::shared_ptr<net::PacketListener>& a,
                        const std::shared_ptr<net::PacketListener>& b);

// The process-wide state, as the tunnel and the method gateway use it.
bool AttachDeferredUDPVerdict(const std::shared_ptr<net::PacketListener>& listener,
                              VerdictApply apply);
std::uint64_t deferredUDPReset();
std::string DeferredUDPVerdictState();

}  // namespace connectivity
