/*
 * Finds out whether full-size UDP datagrams survive a path, by sending tries and watching which
 * replies return. Socket readers, timers, the cancel hook and dnsAnswered post events into one
 * inbox, and the loop in run takes them singly, so its own state needs no lock. A full-size reply
 * ends the check as a success; two tries whose control alone came back end it as a loss. Try 0
 * goes out at once, but judging waits for the DNS time. legFullVerdict then folds the outcome into
 * the DNS probe's result.
 */
#include "core/config/legsel/full_check.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <deque>
#include <variant>

#include "net/destination.h"

namespace config::legsel {

namespace {

using namespace std::chrono_literals;

struct DnsTime {
  util::Duration d;
};
struct Judge {
  // Number of the timer arming that posted this event; run drops it when a newer arming has
  // replaced it.
  std::uint64_t gen;
};
struct BudgetOver {};
struct Ended {
  util::Error reason;
};
using Event = std::variant<legFullEv, DnsTime, Judge, BudgetOver, Ended>;

// Go-style %q for a target text: quoted, with control characters and quotes escaped.
std::string goQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

using Tries = std::vector<legFullTry>;

}  // namespace

// Events from readers, timers and the probe, taken one at a time by the check's loop.
struct legFullCheck::Inbox {
  explicit Inbox(util::Executor e) : ex(std::move(e)) {}
  void post(Event ev) {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lk(mu);
      q.push_back(std::move(ev));
      // The waiter is taken under the lock and fired after it is released, so the woken loop can
      // take the mutex at once. With no waiter stored, the event stays queued for the next call of
      // next().
      wake = std::exchange(waiter, nullptr);
    }
    if (wake) wake->fire();
  }
  util::Task<Event> next() {
    for (;;) {
      std::shared_ptr<util::Signal> sig;
      {
        std::lock_guard lk(mu);
        if (!q.empty()) {
          Event ev = std::move(q.front());
          q.pop_front();
          co_return ev;
        }
        // Created under the same lock that found the queue empty, so a post cannot slip in between
        // unseen. That post may fire before the wait below starts, so wait() has to return for a
        // signal already fired. One waiter slot means one consumer.
        sig = util::Signal::make(ex);
        waiter = sig;
      }
      co_await sig->wait();
    }
  }
  util::Executor ex;
  std::mutex mu;
  std::deque<Event> q;
  std::shared_ptr<util::Signal> waiter;
  // Guarded by mu; lets the first DNS time through and drops later ones.
  bool dnsSeen = false;
};

namespace {

// Turns the replies on one socket into events until the socket is closed.
util::Task<void> readReplies(std::shared_ptr<net::PacketConn> conn, bool quic,
                             std::shared_ptr<const Tries> tries,
                             std::shared_ptr<legFullCheck::Inbox> inbox) {
  std::vector<std::uint8_t> buf(2048);
  // Bounded: a path that floods the socket cannot keep this reader forever.
  for (int reads = 0; reads < 4096; ++reads) {
    auto got = co_await conn->ReadFrom(buf);
    if (!got) co_return;
    std::span<const std::uint8_t> reply(buf.data(), got->size);
    for (int i = 0; i < static_cast<int>(tries->size()); ++i) {
      const legFullTry& t = (*tries)[static_cast<std::size_t>(i)];
      if (quic) {
        if (!t.quic.empty() && legProbeQUICVNOK(reply, t.dcid, t.scid)) {
          inbox->post(legFullEv{"quic", i});
          break;
        }
        continue;
      }
      auto id = legProbeSTUNReplyID(reply);
      // Not a STUN reply, so comparing it with the other tries is pointless. The reply is dropped
      // and reading goes on.
      if (!id) break;
      if (*id == t.ctlTID) {
        inbox->post(legFullEv{"ctl", i});
        break;
      }
      // Either of the two full-size requests is proof enough, so losing one of them does not count
      // against the path.
      if (*id == t.fullTID[0] || *id == t.fullTID[1]) {
        inbox->post(legFullEv{"stun", i});
        break;
      }
    }
  }
}

}  // namespace

legFullTry newLegFullTry(bool withQUIC) {
  legFullTry t;
  auto ctl = legProbeSTUNRequest(kLegFullCtlSize);
  t.ctl = std::move(ctl.bytes);
  t.ctlTID = ctl.tid;
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = legProbeSTUNRequest(kLegFullSize);
    t.full[i] = std::move(r.bytes);
    t.fullTID[i] = r.tid;
  }
  // Without QUIC the packet stays empty, and both the sender and the reply matcher take an empty
  // packet as "skip".
  if (withQUIC) {
    auto q = legProbeQUICPacket(kLegFullSize);
    t.quic = std::move(q.bytes);
    t.dcid = q.dcid;
    t.scid = q.scid;
  }
  return t;
}

util::Duration legFullJudgeWait(util::Duration dnsTime) {
  // A DNS time of 100 ms gives 300 ms, raised to 500 ms; 250 ms gives 750 ms; 400 ms gives 1200
  // ms, cut to 1 s.
  return std::clamp<util::Duration>(3 * dnsTime, 500ms, 1s);
}

std::shared_ptr<legFullCheck> legFullCheck::make(legFullParams params) {
  return std::shared_ptr<legFullCheck>(new legFullCheck(std::move(params)));
}

legFullCheck::legFullCheck(legFullParams params)
    : p_(std::move(params)), inbox_(std::make_shared<Inbox>(p_.executor)) {}

legFullCheck::~legFullCheck() = default;

void legFullCheck::dnsAnswered(util::Duration d) {
  {
    // The lock ends with this block because post() takes the same non-recursive mutex. A call made
    // before run starts is not lost: its event waits in the queue.
    std::lock_guard lk(inbox_->mu);
    if (inbox_->dnsSeen) return;
    inbox_->dnsSeen = true;
  }
  inbox_->post(DnsTime{d});
}

util::Task<legFullOutcome> legFullCheck::run(util::Context ctx) {
  // Keeps the object, and with it p_, alive while the coroutine is suspended.
  auto self = shared_from_this();
  util::Clock& clock = *p_.clock;
  const util::TimePoint start = clock.now();
  legFullOutcome out;
  auto finish = [&] {
    out.decidedIn = clock.now() - start;
    return out;
  };

  auto stun = net::Destination::parse(p_.stunTarget, net::Network::kUdp);
  if (!stun) {
    out.err = util::Error("bad STUN target " + goQuoted(p_.stunTarget));
    co_return finish();
  }
  if (!p_.listen) {
    out.err = util::Error("leg prober: no packet listener");
    co_return finish();
  }
  auto listen = p_.listen;
  auto opened = co_await listen(ctx);
  if (!opened) {
    out.err = opened.error();
    co_return finish();
  }
  std::shared_ptr<net::PacketConn> stunConn = *opened, quicConn;
  std::optional<net::Destination> quicDest;
  if (!p_.quicTarget.empty()) {
    // Without a QUIC socket the check still runs on STUN alone.
    if (auto d = net::Destination::parse(p_.quicTarget, net::Network::kUdp)) {
      auto second = co_await listen(ctx);
      if (second) {
        quicConn = *second;
        quicDest = *d;
      }
    }
  }
  // Closes the sockets on every way out from here on, which is also what ends the detached
  // readers: their pending read fails and they return.
  struct CloseOnExit {
    std::shared_ptr<net::PacketConn> a, b;
    ~CloseOnExit() {
      if (a) a->Close();
      if (b) b->Close();
    }
  } closer{stunConn, quicConn};

  auto tries = std::make_shared<Tries>();
  // All tries are built before the readers start and are not changed afterwards, so readers can
  // share them without a lock and still match a late reply to an earlier try.
  for (int i = 0; i < kLegFullTries; ++i) tries->push_back(newLegFullTry(quicConn != nullptr));
  std::shared_ptr<const Tries> shared = tries;
  auto inbox = inbox_;
  boost::asio::co_spawn(p_.executor, readReplies(stunConn, false, shared, inbox),
                        boost::asio::detached);
  if (quicConn) {
    boost::asio::co_spawn(p_.executor, readReplies(quicConn, true, shared, inbox),
                          boost::asio::detached);
  }
  auto reg = ctx.onCancel([inbox](const util::Error& e) { inbox->post(Ended{e}); });
  auto budget = clock.schedule(kLegFullBudget, [inbox] { inbox->post(BudgetOver{}); });
  std::shared_ptr<util::Timer> judgeTimer;
  struct StopTimers {
    // Held by reference because armJudge replaces judgeTimer; the destructor must cancel the timer
    // in place at exit, not the one present here.
    std::shared_ptr<util::Timer>& budget;
    std::shared_ptr<util::Timer>& judge;
    ~StopTimers() {
      if (budget) budget->cancel();
      if (judge) judge->cancel();
    }
  } stopTimers{budget, judgeTimer};

  std::optional<util::Error> writeErr;
  int cur = -1;
  std::vector<bool> ctlAnswered(kLegFullTries, false);
  std::optional<util::Duration> wait;
  std::uint64_t judgeGen = 0;
  bool dnsKnown = false;

  auto armJudge = [&] {
    // Cancelling may come too late for a Judge event already queued. The new number makes the loop
    // ignore it. Needs wait to be set.
    auto gen = ++judgeGen;
    if (judgeTimer) judgeTimer->cancel();
    judgeTimer = clock.schedule(*wait, [inbox, gen] { inbox->post(Judge{gen}); });
  };

  auto sendTry = [&](int i) -> util::Task<void> {
    const legFullTry& t = (*tries)[static_cast<std::size_t>(i)];
    cur = i;
    out.tries = i + 1;
    for (const auto* pkt : {&t.ctl, &t.full[0], &t.full[1]}) {
      auto w = co_await stunConn->WriteTo(*pkt, *stun);
      // A failed write does not stop the try, since the other packets may still get through; the
      // first error is kept for the final report.
      if (!w && !writeErr) writeErr = w.error();
    }
    if (quicConn && !t.quic.empty()) {
      auto w = co_await quicConn->WriteTo(t.quic, *quicDest);
      if (w) {
        out.quicSent = true;
      } else if (!writeErr) {
        writeErr = w.error();
      }
    }
  };

  {
    auto first = sendTry(0);
    co_await std::move(first);
  }
  // Bounded: every event either ends the check or is one of a few per try.
  for (int steps = 0; steps < 100000; ++steps) {
    Event ev = co_await inbox->next();
    if (auto* e = std::get_if<legFullEv>(&ev)) {
      if (out.firstAnswer == util::Duration::zero()) out.firstAnswer = clock.now() - start;
      if (e->kind == "ctl") {
        out.control = true;
        // A late control reply still shows that small datagrams pass, but does not count for the
        // current try: one for try 0 arriving during try 1 leaves try 1 unanswered.
        if (e->try_ == cur) ctlAnswered[static_cast<std::size_t>(cur)] = true;
        continue;
      }
      out.ok = true;
      out.via = e->kind;
      out.early = !dnsKnown;
      co_return finish();
    }
    if (auto* e = std::get_if<DnsTime>(&ev)) {
      dnsKnown = true;
      wait = legFullJudgeWait(e->d);
      // Try 0 is timed from here and not from its sending. Until this event comes no judge timer
      // exists, so no second try is sent.
      armJudge();
      continue;
    }
    if (auto* e = std::get_if<Judge>(&ev)) {
      if (e->gen != judgeGen) continue;
      // A try settles only if its own control came back; otherwise the path may simply be down and
      // nothing is learnt about size. If tries 0 and 2 settle and try 1 does not, settled reaches
      // 2 at try 2 and the loss is declared.
      if (ctlAnswered[static_cast<std::size_t>(cur)] && ++out.settled >= 2) {
        out.lost = true;
        co_return finish();
      }
      // After the last try no timer is armed again. The loop then just waits for a late reply,
      // cancellation or the end of the budget.
      if (cur + 1 < kLegFullTries && clock.now() - start < kLegFullBudget) {
        auto next = sendTry(cur + 1);
        co_await std::move(next);
        armJudge();
      }
      continue;
    }
    if (std::holds_alternative<BudgetOver>(ev)) break;
    if (auto* e = std::get_if<Ended>(&ev)) {
      out.err = e->reason;
      co_return finish();
    }
  }
  // An answered control shows that sending worked, so a write error is reported only when no
  // control came back.
  if (!out.control && writeErr) out.err = writeErr;
  co_return finish();
}

const util::Error& errLegFullLost() {
  static const util::Error e(kLegFullLost);
  return e;
}

legProbeResult legFullVerdict(legProbeResult dns, const legFullOutcome& o) {
  // A full-size answer adds nothing to the DNS result, so a failed DNS probe stays failed.
  if (o.ok) return dns;
  const char* what = o.quicSent ? "STUN and QUIC" : "STUN";
  if (o.lost) {
    dns.ok = false;
    dns.err = util::Error::withCause(
        fmt::format("{}: no reply to {} B ({}) in {} tries whose {} B STUN control came back",
                    kLegFullLost, kLegFullSize, what, o.settled, kLegFullCtlSize),
        errLegFullLost());
    dns.full = dns.err->text();
    return dns;
  }
  // Small datagrams passed but fewer than two tries settled, so dns.ok is left as it was and only
  // the note is written.
  if (o.control) {
    dns.full = fmt::format(
        "inconclusive: no reply to {} B ({}), the {} B STUN control answered, {} of {} tries "
        "settled — too few to call it lost",
        kLegFullSize, what, kLegFullCtlSize, o.settled, o.tries);
    return dns;
  }
  dns.full = fmt::format(
      "inconclusive: no reply to {} B ({}), none to the {} B STUN control either{}", kLegFullSize,
      what, kLegFullCtlSize, o.err ? " (" + o.err->text() + ")" : std::string());
  return dns;
}

}  // namespace config::legsel
