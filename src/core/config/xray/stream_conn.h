// The xray transport's TCP streams: a dial dispatched into the running engine instance through the
// leg the router (or the caller) chooses, and the error tracker every stream carries, which turns
// the engine's errors, silences and early ends into leg evidence for the leg selector or the
// transport's own dead-leg handling.
//
// Ownership: xrayDialAs returns the only strong handle of the stream besides the background work
// it runs (flush, discard); timers and the flow table's callbacks hold weak handles. The stream
// keeps its host (the transport), its instance and its link alive until it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/legsel/types.h"
#include "core/config/reconnect/liveness.h"
#include "core/config/xray/carrier_slot.h"
#include "core/config/xray/conn_host.h"
#include "core/config/xray/drains.h"
#include "core/config/xray/err_tracker.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace config::xray {

// The engine may hold this much in flight toward the node for one connection.
inline constexpr std::size_t kXrayConnBufferBytes = 512 * 1024;
// A write the engine has not taken by then drops the stream: the tunnel must stay responsive.
inline constexpr util::Duration kXrayWriteStall = std::chrono::seconds(30);
inline constexpr util::Duration kXrayEarlySilence = std::chrono::seconds(3);
inline constexpr util::Duration kXraySilence = std::chrono::seconds(6);
// A muxed stream's link is released this long after its writer closes.
inline constexpr util::Duration kXrayMuxRelease = std::chrono::milliseconds(250);
// Limits of a graceful close and of a downlink discard.
inline constexpr util::Duration kXrayFlushFirstData =
    std::max(kXrayEarlySilence, kXraySilence) + std::chrono::seconds(2);
inline constexpr util::Duration kXrayFlushUplink = std::chrono::seconds(30);
inline constexpr util::Duration kXrayFlushDownlink = std::chrono::seconds(300);

// Context marks a caller sets on the dial context: a liveness probe, and (with a forced leg) a
// probe that wants a carrier of its own. Any value counts as set.
inline constexpr std::string_view kXrayLivenessProbeMark = reconnect::kLivenessProbeMark;
inline constexpr std::string_view kXrayOwnCarrierMark = "xray.ownCarrier";
// Where an XHTTP leg's watchdog finds the stream's tracker (a shared_ptr<xrayErrTracker>).
inline constexpr std::string_view kXrayLegTrackerKey = "xray.legTracker";

class xrayStreamConn final : public net::StreamConn,
                             public legsel::legConnStager,
                             public std::enable_shared_from_this<xrayStreamConn> {
 public:
  struct Init {
    std::shared_ptr<xrayConnHost> host;
    std::shared_ptr<engines::xray::Instance> inst;
    std::shared_ptr<engines::xray::Link> link;
    util::Context ctx;  // the dial context; cancelled when the stream is released
    std::shared_ptr<xrayErrTracker> tracker;
    std::string dest;
    bool muxed = false;
    bool shared = false;
    bool probe = false;  // a background dial
    // The stream's own carriers (null on muxed and shared legs) and its instance's drain record.
    std::shared_ptr<xrayCarrierSlot> slot;
    std::shared_ptr<xrayInstDrains> drains;
    // How a carrier's send state is read (tests replace the kernel's).
    xrayCarrierStateFn carrierState;
  };
  explicit xrayStreamConn(Init init);
  ~xrayStreamConn() override;

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;
  void CloseFlush() override;

  // The destination, as dialed.
  const std::string& RemoteAddr() const { return dest_; }
  // For the flow table: uplink bytes the engine has not taken, and closing from the selector.
  std::int64_t pendingBytes() const;
  void abort(const util::Error& err);

  // Set by the dial for selector-managed streams.
  void manage(std::shared_ptr<legSelector> sel, std::shared_ptr<xrayFlow> flow);
  const std::shared_ptr<xrayErrTracker>& tracker() const { return tracker_; }
  bool muxed() const { return muxed_; }
  bool shared() const { return shared_; }
  bool probe() const { return probe_; }

  // Whether the stream's own carriers still hold data the node has not acknowledged; asked only
  // once the engine has read the uplink to its end.
  bool carrierHolds() const;
  // Starts a counted drain over the slot's carriers (taking them); null when none holds data or
  // no drain slot is free.
  std::shared_ptr<xrayCarrierDrain> carrierDrainStart();
  legsel::legConnStage legStage() const override;

 private:
  void onData(std::span<const std::uint8_t> data);
  util::Error readFailure(const util::Error& readErr);
  void armSilence();
  void earlySilenceFired();
  void silenceFired();
  void stallFired(std::uint64_t gen);
  void considerRelease();
  void releaseNow();
  void finishFlow();
  void startDiscard();
  // The session ended under a graceful close: it ends now.
  void endFlushNow();
  void stopDiscard();
  std::optional<util::Error> abortErr() const;
  bool verdictPending() const;
  static util::Task<void> discardLoop(std::shared_ptr<xrayStreamConn> self);
  static util::Task<void> flushLoop(std::shared_ptr<xrayStreamConn> self);
  util::Duration pollStep(util::Duration limit) const;

  const std::shared_ptr<xrayConnHost> host_;
  const std::shared_ptr<engines::xray::Instance> inst_;
  const std::shared_ptr<engines::xray::Link> link_;
  util::Context ctx_;
  const std::shared_ptr<xrayErrTracker> tracker_;
  const std::string dest_;
  const bool muxed_;
  const bool shared_;
  const bool probe_;
  const std::shared_ptr<xrayCarrierSlot> slot_;
  const std::shared_ptr<xrayInstDrains> drains_;
  const xrayCarrierStateFn carrierState_;

  mutable std::mutex mu_;  // guards pending_, sel_, flow_, abortErr_, timers
  std::vector<std::uint8_t> pending_;
  std::shared_ptr<legSelector> sel_;
  std::shared_ptr<xrayFlow> flow_;
  std::optional<util::Error> abortErr_;
  std::shared_ptr<util::Timer> stallTimer_, earlyTimer_, silenceTimer_, releaseTimer_;

  std::atomic<bool> readClosed_{false}, writeClosed_{false}, closed_{false};
  std::atomic<bool> wrote_{false}, appReset_{false}, stalled_{false}, released_{false};
  std::atomic<bool> earlyArmed_{false}, earlyDone_{false}, silenceArmed_{false},
      silenceDone_{false};
  std::atomic<bool> downlinkEnded_{false}, flushing_{false}, uplinkClosed_{false};
  // One reader at a time takes the downlink: the application, or after CloseRead the discard,
  // which a graceful close keeps running (flushMode_) instead of starting a second one.
  std::atomic<bool> discarding_{false}, discardQuit_{false}, flushMode_{false};
  std::atomic<bool> reading_{false}, discardWanted_{false};
  std::atomic<std::uint64_t> writeGen_{0};
  // Unregisters the running flush or discard from the drain registry.
  std::function<void()> flushReg_, discardReg_;
};

// Dials `destination` ("host:port") through the host's running instance. A forced leg skips the
// selector's gate and routes to that outbound; noSpread marks a background dial (a probe or a
// liveness check) whose silence is not evidence on its own.
util::Task<util::Result<std::shared_ptr<xrayStreamConn>>> xrayDialAs(
    util::Context ctx, std::shared_ptr<xrayConnHost> host, std::string destination,
    std::string forcedLeg, bool noSpread);

}  // namespace config::xray
