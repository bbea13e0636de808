// The full-size datagram check of the UDP probe: some paths carry small datagrams (DNS answers)
// but silently drop full-size ones (QUIC's 1200-byte packets), which breaks QUIC while DNS looks
// fine. Each try sends a 1000-byte STUN control beside two 1200-byte STUN requests (and a 1200-byte
// QUIC packet where allowed); a control that answers while the full-size requests do not, on two
// tries, proves the loss.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config/legsel/probe_packets.h"
#include "core/config/legsel/types.h"
#include "net/packet.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::legsel {

inline constexpr std::size_t kLegFullCtlSize = 1000;
inline constexpr std::size_t kLegFullSize = 1200;
inline constexpr int kLegFullTries = 4;
inline constexpr util::Duration kLegFullBudget = std::chrono::seconds(4);

// The text every "lost" verdict wraps, and the error it wraps (found again with is()).
inline constexpr const char* kLegFullLost = "full-size datagrams lost on the leg";
const util::Error& errLegFullLost();

// One try: the control request, two full-size requests and the QUIC packet (empty without QUIC).
struct legFullTry {
  std::vector<std::uint8_t> ctl;
  legSTUNTxID ctlTID{};
  std::array<std::vector<std::uint8_t>, 2> full;
  std::array<legSTUNTxID, 2> fullTID{};
  std::vector<std::uint8_t> quic;
  legQUICConnID dcid{};
  legQUICConnID scid{};
};
legFullTry newLegFullTry(bool withQUIC);

// A reply turned into an event: "ctl", "stun" or "quic", for try `try_` (0-based).
struct legFullEv {
  std::string kind;
  int try_ = 0;
};

struct legFullOutcome {
  bool ok = false;
  std::string via;  // "stun" or "quic"
  bool lost = false;
  bool control = false;  // some control request was answered
  int settled = 0;       // tries judged with their control answered
  int tries = 0;         // tries sent
  bool early = false;    // a full-size answer came before the DNS answer
  bool quicSent = false;
  std::optional<util::Error> err;
  util::Duration decidedIn{};
  util::Duration firstAnswer{};  // zero: no answer
};

// What the check needs of the probe: a packet socket through the leg and the targets. The STUN
// target is "host:port" (a name is resolved by the leg); the QUIC target is "host:port" or empty
// for no QUIC packet.
struct legFullParams {
  util::Clock* clock = nullptr;
  util::Executor executor;
  std::function<util::Task<util::Result<std::shared_ptr<net::PacketConn>>>(util::Context)> listen;
  std::string stunTarget;
  std::string quicTarget;
};

class legFullCheck : public std::enable_shared_from_this<legFullCheck> {
 public:
  static std::shared_ptr<legFullCheck> make(legFullParams params);
  ~legFullCheck();

  // The DNS probe answered after `d`: from now on each try is judged after three times that
  // (0.5 s to 1 s). Thread-safe; only the first call counts.
  void dnsAnswered(util::Duration d);
  // Runs the check until it decides, its 4 s budget ends or `ctx` ends. Once per object.
  util::Task<legFullOutcome> run(util::Context ctx);

  struct Inbox;

 private:
  explicit legFullCheck(legFullParams params);
  legFullParams p_;
  std::shared_ptr<Inbox> inbox_;
};

// The UDP probe's result once the full-size outcome is known: `lost` fails a DNS success, an
// inconclusive check keeps it with a note in `full`.
legProbeResult legFullVerdict(legProbeResult dns, const legFullOutcome& outcome);

// How long a try waits for its answers once the DNS time is known.
util::Duration legFullJudgeWait(util::Duration dnsTime);

}  // namespace config::legsel
