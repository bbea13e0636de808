// The flow table of the xray transport: one record for every open flow of a selector-managed stream
// or UDP session, with byte counts and timestamps per flow and per leg, so that the leg selector
// can tell a leg that stopped answering, a leg that freezes inside large responses and a connection
// that merely waits, and can close the flows stuck on a leg it leaves.
//
// Ownership: the transport creates one table (create) and keeps it for its life; every flow record
// keeps its table alive. add() hands the stream a flow handle: dropping the last copy of it ends
// the flow as done() does, so a stream that forgets to call done() cannot leave a ghost flow
// behind.
//
// Times: every time inside the table is an integer, nanoseconds since the table's origin and at
// least 1; 0 means never. Times handed out are clock times again (0 becomes the zero time point).
//
// Concurrency: one mutex per table guards the flow set and the leg map only, and is held for short
// sections; per-flow and per-leg values are atomics, and per-leg stamps only move forward.
// Callbacks of a flow (pending, abort) run outside the mutex on a snapshot; a callback that throws
// is contained and logged, and the table goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config/xray/flow_response.h"
#include "util/clock.h"
#include "util/error.h"

namespace config::xray {

// --- Tuning ------------------------------------------------------------------------------------

// A TCP flow that has received this much has left the stall band; its receives are "deep".
inline constexpr std::int64_t kFlowBandClear = 32768;
// Upper end of the stall band; the response reader stops here; stalled flows this big are deep.
inline constexpr std::int64_t kFlowBandHi = 24576;
inline constexpr std::int64_t kFlowBandLo = 4096;
// Per-leg receive stamps move at most this often.
inline constexpr util::Duration kFlowRxGrain = std::chrono::milliseconds(50);
// A new request must write at least this much after the last receive.
inline constexpr std::int64_t kFlowMinTx = 100;
inline constexpr std::int64_t kFlowUpChunk = 24576;
// Upload window; also the stall age and the hold-off after an upload.
inline constexpr util::Duration kFlowUpWin = std::chrono::seconds(6);
// A first reply this soon after opening shows that the leg's queue is drained.
inline constexpr util::Duration kFlowDrainRT = std::chrono::seconds(3);
inline constexpr util::Duration kFlowReplyWait = std::chrono::seconds(6);
inline constexpr util::Duration kFlowStallMin = std::chrono::seconds(6);
inline constexpr util::Duration kFlowStallMax = std::chrono::seconds(30);
// A stall counts only this long after the flow's last write.
inline constexpr util::Duration kFlowWriteGrace = std::chrono::seconds(2);
// A fresh flow that received this recently is spared by abortFrozenFresh.
inline constexpr util::Duration kFlowFreshRx = std::chrono::seconds(1);

// --- Close kinds -------------------------------------------------------------------------------

enum xrayFlowKill : std::int32_t {
  kFlowOpen = 0,
  kFlowDeadLeg = 2,
  kFlowUnpin = 3,
  kFlowStall = 4,
};
std::string_view xrayFlowKillName(std::int32_t kind);
// The error a flow closed with this kind is aborted with. It resets the application's connection: a
// cut reply must not look like a complete one.
util::Error xrayFlowKillError(std::int32_t kind);

// --- Records -----------------------------------------------------------------------------------

class xrayFlowTable;

// The cut-off that abortWaiting leaves for the next markDead; at == 0 means "mark nothing".
struct flowLegSince {
  std::int64_t at = 0;
};
struct flowLegMark {
  std::int64_t gen = 0;
  std::int64_t at = 0;
};

// Per-leg record: created by the first flow of a leg, kept for the table's life.
struct xrayFlowLeg {
  std::atomic<std::int64_t> clearAt{0};  // a flow of the leg last crossed kFlowBandClear

  // The cut-off and the mark change seldom and must be read whole (a mark's gen with its at), so
  // they sit behind a small lock of their own instead of the table's.
  std::optional<flowLegSince> sinceTake();  // takes the cut-off and clears it
  void sinceSet(flowLegSince cut);
  flowLegMark markGet() const;
  void markSet(flowLegMark m);

  std::atomic<std::int64_t> markGen{0};  // only grows
  std::atomic<std::int64_t> healGen{0};  // follows markGen
  std::atomic<std::int64_t> tcpRxAt{0};
  std::atomic<std::int64_t> tcpDeepRxAt{0};
  std::atomic<std::int64_t> tcpUpAt{0};
  std::atomic<std::int64_t> tcpDrainAt{0};
  std::atomic<std::int64_t> udpRxAt{0};

 private:
  mutable std::mutex cutMu;
  std::optional<flowLegSince> since;  // none: no cut-off
  flowLegMark mark;                   // gen 0: never marked
};

// One flow. The identity fields are fixed at add(); everything that changes is atomic, so the
// stream's reader and writer and the selector's scans never wait on each other. Fields are read by
// anyone; the table writes them, except wclosed and bandOff, which the stream sets.
class xrayFlow : public std::enable_shared_from_this<xrayFlow> {
 public:
  // Bytes of the application's uplink the engine has not taken yet.
  using PendingFn = std::function<std::int64_t()>;
  // Closes the stream or session with the error.
  using AbortFn = std::function<void(const util::Error&)>;

  struct Token;  // only the table creates flows
  xrayFlow(const Token&, std::shared_ptr<xrayFlowTable> table, std::string legTag,
           std::string destKey, bool isUDP, PendingFn pendingFn, AbortFn abortFn,
           std::shared_ptr<xrayFlowLeg> legRecord, std::int64_t now);
  ~xrayFlow();
  xrayFlow(const xrayFlow&) = delete;
  xrayFlow& operator=(const xrayFlow&) = delete;

  // A write of n bytes reached the engine.
  void noteTx(std::int64_t n);
  // n bytes of reply arrived (without looking at them: data read during a graceful close).
  void noteRx(std::int64_t n);
  // A read returned these bytes; the first kFlowBandHi bytes of a TCP reply pass the reader.
  void noteRxData(std::span<const std::uint8_t> data);
  // Closes the flow with a kind and calls abort; false when it is gone or closed already.
  bool close(std::int32_t kind, const util::Error& err);
  // The flow is finished (once): it leaves the table.
  void done();

  bool isOpen() const { return kill.load() == kFlowOpen && !gone.load(); }

  const std::shared_ptr<xrayFlowTable> ft;
  const std::string leg;
  const std::string dest;
  const bool udp;
  const PendingFn pending;  // may be empty
  const AbortFn abort;      // may be empty
  const std::shared_ptr<xrayFlowLeg> legStat;
  const std::int64_t openedAt;
  std::atomic<std::int64_t> firstTx{0};
  std::atomic<std::int64_t> lastTx{0};
  std::atomic<std::int64_t> lastRx{0};
  std::atomic<std::int64_t> rx{0};
  std::atomic<std::int64_t> tx{0};
  std::atomic<std::int64_t> lastProgress{0};
  std::atomic<std::int32_t> kill{kFlowOpen};  // set once
  std::atomic<bool> gone{false};
  std::atomic<std::int64_t> mark{0};  // dead-leg mark generation, 0 = none

 private:
  std::mutex tmu;  // guards the reply timer
  std::shared_ptr<util::Timer> replyTmr;
  std::int64_t armedAt = 0;

 public:
  std::atomic<std::int64_t> waitAt{0};     // since when it waits for a reply to a new request
  std::atomic<std::int64_t> txAtRx{0};     // tx at the last receive
  std::atomic<std::int64_t> stallSaid{0};  // the waitAt already reported as a stall
  std::atomic<bool> wclosed{false};        // the application closed its sending side
  std::atomic<std::int64_t> upCross{0};    // tx last crossed a kFlowUpChunk boundary
  std::atomic<std::int64_t> upAt{0};       // an upload was last seen

 private:
  std::mutex rmu;  // guards resp: a graceful close may read beside the stream's reader
  flowResp resp;

 public:
  std::atomic<bool> respIdle{false};  // the reply is at a message boundary
  std::atomic<bool> respRead{false};  // the reply was recognised as TLS or HTTP/1
  // No longer counts for the stall band: set by the stream's graceful close once it no longer waits
  // for the rest of a reply.
  std::atomic<bool> bandOff{false};

 private:
  friend class xrayFlowTable;
  void armReplyTimer(std::int64_t now);
  void stopReplyTimer();
  void replyFired();
  bool uploadWithin(std::int64_t now) const;
  std::int64_t pendingBytes() const;  // 0 when absent or when it throws
};

// What stalledReply found.
struct legStall {
  int flows = 0;        // stalled connections counted
  int deep = 0;         // of which had carried at least kFlowBandHi
  bool freeze = false;  // the leg kept answering: a freeze, not a silent leg
  util::TimePoint since{};
  // The next time a waiting connection may stall; zero when none waits.
  util::TimePoint due{};
  // Records the counted waits as reported, so each wait is reported once.
  std::function<void()> commit = [] {};
  util::TimePoint upAt{};
};

// The flow table as the leg selector reads it. Every operation takes the leg tag first and looks at
// that leg's flows only; an unknown leg gives zero values.
class legFlows {
 public:
  virtual ~legFlows() = default;
  // Any user flow open.
  virtual bool active() const = 0;
  // Closes every flow of the leg (kind unpin); returns how many were closed.
  virtual int closeAll(std::string_view tag) = 0;
  virtual int closeUDP(std::string_view tag) = 0;
  // Marks the leg's silent TCP flows for the reply watch.
  virtual void markDead(std::string_view tag) = 0;
  // Heals the leg's marks.
  virtual void unmark(std::string_view tag) = 0;
  virtual int abortWaiting(std::string_view tag, util::TimePoint since) = 0;
  // (closed inside the band, closed past the band, silent and without pending uplink)
  virtual std::pair<int, int> abortFrozen(std::string_view tag) = 0;
  // (closed, spared)
  virtual std::pair<int, int> abortFrozenFresh(std::string_view tag, util::TimePoint since,
                                               util::TimePoint until) = 0;
  virtual int abortStalled(std::string_view tag) = 0;
  virtual legStall stalledReply(std::string_view tag, util::TimePoint now, bool plain,
                                bool deep) = 0;
  // (connections, distinct destinations)
  // Stalls whose last receive is at or before `since` are left out (evidence from before a sleep
  // or a network change).
  virtual std::pair<int, int> stallBand(std::string_view tag, util::TimePoint now,
                                        util::TimePoint since = {}) = 0;
  virtual int stallBandOne(std::string_view tag, util::TimePoint now, util::TimePoint since) = 0;
  virtual util::TimePoint tcpRxAt(std::string_view tag) const = 0;
  virtual util::TimePoint uplinkAt(std::string_view tag) const = 0;
};

// A flow whose uplink waits in the engine (for the carrier checks).
struct xrayFlowCand {
  std::shared_ptr<xrayFlow> flow;
  std::int64_t pending = 0;
  util::TimePoint lastProgress{};
};

class xrayFlowTable final : public legFlows, public std::enable_shared_from_this<xrayFlowTable> {
 public:
  struct Token;
  // `clock` must outlive the table and its flows (the runtime's clock does).
  static std::shared_ptr<xrayFlowTable> create(util::Clock& clock);
  xrayFlowTable(const Token&, util::Clock& clock);

  // Records a new flow of `leg` to `dest`. The handle ends the flow when its last copy is dropped.
  std::shared_ptr<xrayFlow> add(std::string leg, std::string dest, bool udp,
                                xrayFlow::PendingFn pending, xrayFlow::AbortFn abort);

  // --- The selector's operations
  //
  // abortWaiting leaves `since` on the leg for the next markDead (a zero `since` leaves "none", so
  // that markDead marks nothing) and closes, kind deadleg, the flows that cannot be waiting for
  // anything the leg may still deliver: every UDP flow, every TCP flow that never received, and
  // every TCP flow whose last receive is older than both its last send and `since` (it asked and
  // heard nothing since the cut-off). TCP flows that saw an upload within kFlowUpWin are spared:
  // their silence is a full uplink queue, not a dead path.
  //
  // markDead takes the cut-off abortWaiting left (and clears it): none left means any time, "none"
  // means nothing is marked. It starts a new mark generation and marks every open TCP flow whose
  // last receive is before the cut-off and that saw no upload within kFlowUpWin. A marked flow that
  // sends while the leg has not healed past its mark arms a reply timer (kFlowReplyWait); if it
  // fires with the flow still marked and nothing received since it was armed, the flow is closed,
  // kind deadleg. Any receive clears the flow's mark; a receive on a TCP flow opened after the mark
  // heals the whole leg, as does unmark.
  bool active() const override;
  int closeAll(std::string_view tag) override;
  int closeUDP(std::string_view tag) override;
  void markDead(std::string_view tag) override;
  void unmark(std::string_view tag) override;
  int abortWaiting(std::string_view tag, util::TimePoint since) override;
  std::pair<int, int> abortFrozen(std::string_view tag) override;
  std::pair<int, int> abortFrozenFresh(std::string_view tag, util::TimePoint since,
                                       util::TimePoint until) override;
  int abortStalled(std::string_view tag) override;
  legStall stalledReply(std::string_view tag, util::TimePoint now, bool plain, bool deep) override;
  std::pair<int, int> stallBand(std::string_view tag, util::TimePoint now,
                                util::TimePoint since = {}) override;
  int stallBandOne(std::string_view tag, util::TimePoint now, util::TimePoint since) override;
  util::TimePoint tcpRxAt(std::string_view tag) const override;
  util::TimePoint uplinkAt(std::string_view tag) const override;
  util::TimePoint udpRxAt(std::string_view tag) const;

  // Appends every open flow idle for at least `minIdle` whose uplink still holds at least
  // `minPending` bytes (at least 1); returns the number of flows in the table.
  int candidates(std::vector<xrayFlowCand>& into, std::int64_t minPending, util::Duration minIdle,
                 util::TimePoint now);

  std::int64_t count() const { return n.load(); }

  // Table time: nanoseconds since the origin, at least 1.
  std::int64_t nowNs() const;
  // A clock time as table time (the zero time point is 0, "never").
  std::int64_t toNs(util::TimePoint t) const;
  util::TimePoint toTime(std::int64_t ns) const;

 private:
  friend class xrayFlow;
  struct Snapshot {
    std::shared_ptr<xrayFlowLeg> leg;
    std::vector<std::shared_ptr<xrayFlow>> flows;
  };
  Snapshot snapshot(std::string_view tag) const;
  std::shared_ptr<xrayFlowLeg> legOf(std::string_view tag) const;
  std::int64_t evalNs(util::TimePoint now) const;  // the zero time point means now
  static int closeEach(const std::vector<std::shared_ptr<xrayFlow>>& flows, std::int32_t kind);
  void remove(xrayFlow* f);

  util::Clock& now;
  const util::TimePoint t0;

 public:
  const std::int64_t bandClear = kFlowBandClear;
  const std::int64_t bandHi = kFlowBandHi;
  const std::int64_t rxGrain = kFlowRxGrain.count();
  const std::int64_t minTx = kFlowMinTx;
  const std::int64_t upChunk = kFlowUpChunk;
  const std::int64_t upWin = kFlowUpWin.count();
  const std::int64_t drainRT = kFlowDrainRT.count();

 private:
  mutable std::mutex mu;
  std::unordered_map<xrayFlow*, std::shared_ptr<xrayFlow>> flows;
  std::map<std::string, std::shared_ptr<xrayFlowLeg>, std::less<>> legs;
  std::atomic<std::int64_t> n{0};
};

}  // namespace config::xray
