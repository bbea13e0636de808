// A one-slot channel for a UDP verdict: a probe or a verdict source delivers one result (null =
// UDP works) or closes it without one. A late sender never blocks, and any number of readers may
// look at the slot or wait on it with a time limit.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/platerrors/platerrors.h"
#include "util/async.h"
#include "util/clock.h"

namespace connectivity {

struct ChannelValue {
  bool closed = false;                 // closed without a verdict
  platerrors::PlatformErrorRef error;  // the verdict when not closed; null means supported
};

class VerdictChannel {
 public:
  static std::shared_ptr<VerdictChannel> make() { return std::make_shared<VerdictChannel>(); }

  // The first send or close wins; later ones are ignored.
  void send(platerrors::PlatformErrorRef err);
  void close();
  // What is there now, without waiting.
  std::optional<ChannelValue> poll() const;
  // Waits at most `limit` (by `clock`); nullopt on time-out.
  util::Task<std::optional<ChannelValue>> wait(util::Clock& clock, util::Duration limit);

 private:
  void deliver(ChannelValue v);
  mutable std::mutex mu_;
  std::optional<ChannelValue> value_;
  std::vector<std::shared_ptr<util::Signal>> waiters_;
};

using VerdictChannelRef = std::shared_ptr<VerdictChannel>;

}  // namespace connectivity
