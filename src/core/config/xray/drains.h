// The drain registry and the instance drain record. Everything that outlives a stream on purpose
// (graceful flushes, downlink discards, held mux carriers) registers a stop function here under
// its instance's drain record, so the end of the session ends it too.
//
// Ownership: the registry holds only stop functions and owner identities (never owners); each
// instance owns its drain record as an engine feature, and a process-wide map finds the record
// of an instance by id through a weak reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engines/xray/engine.h"

namespace config::xray {

// Registers `stop` under `owner` (any identity; the xray transport uses the instance's drain
// record). The returned function unregisters the entry without calling `stop`; it may be called
// any number of times.
std::function<void()> flowDrainAdd(const void* owner, std::function<void()> stop);
// Ends every entry of `owner` (every entry when null): removed under the registry's mutex, stop
// functions called after it is released. Returns how many ended.
int endFlowDrains(const void* owner);
// Entries registered now.
int flowDrainCount();

// The drain record of one engine instance.
class xrayInstDrains final : public engines::xray::Feature,
                             public std::enable_shared_from_this<xrayInstDrains> {
 public:
  using EpochFn = std::function<std::int64_t()>;
  // `epochNow` gives the current connection epoch; null: the process's own.
  explicit xrayInstDrains(EpochFn epochNow = nullptr);

  std::atomic<bool> stopped{false};
  std::atomic<std::int64_t> session{0};
  std::atomic<bool> retired{false};

  // Sets `session` once, from 0 to `epoch`.
  void bind(std::int64_t epoch);
  // Whether the session this record serves has ended.
  bool sessionEnded() const;
  // The engine closes the instance: within its session the record only retires (its drains go
  // on); otherwise it stops and its drains end.
  void Close() override;
  // Stops the record and ends its drains.
  void stop();
  std::int64_t epochNow() const;

 private:
  EpochFn epochNow_;
};

// Adds a drain record to `inst` and makes it findable by the instance's id.
std::shared_ptr<xrayInstDrains> xrayInstDrainsAttach(engines::xray::Instance& inst,
                                                     xrayInstDrains::EpochFn epochNow = nullptr);
// The drain record of the instance with that id; null when it has none (or it is gone).
std::shared_ptr<xrayInstDrains> xrayInstDrainsOf(engines::xray::InstanceId id);
// Binds the instance's record to `epoch` (once).
void xrayInstDrainsBind(const engines::xray::Instance& inst, std::int64_t epoch);
// A new instance replaces `previous` (null: none): its record stops, the ended-epoch watermark
// rises to the current epoch and every registered drain ends.
void stopSessionDrains(const std::shared_ptr<engines::xray::Instance>& previous);
// Every session at or below this epoch has ended.
std::int64_t xrayEndedEpoch();

}  // namespace config::xray
