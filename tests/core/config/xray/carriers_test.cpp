// Carriers below the engine: the carrier drain, the carrier slot and its post-dial hook, the drain
// registry and the instance drain record, on fake carriers with scripted kernel states and a
// ManualClock; the kernel readings and the socket control on real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "core/config/xray/carrier_drain.h"
#include "core/config/xray/carrier_send.h"
#include "core/config/xray/carrier_slot.h"
#include "core/config/xray/drains.h"
#include "engines/xray/fake_engine.h"
#include "engines/xray/handler.h"
#include "fake_carrier.h"
#include "net/protector.h"
#include "net/tcp_dialer.h"
#include "net/tcp_socket.h"
#include "util/clock.h"

namespace config::xray {
namespace {

using testing_carriers::FakeCarrier;
using testing_carriers::fakeState;

using namespace std::chrono_literals;

// A layer over another connection.
class Layer final : public net::StreamConn, public net::LayeredConn {
 public:
  // A null `under` is allowed. The tests use such a layer as a connection that is not a TCP socket
  // and leads to none.
  explicit Layer(std::shared_ptr<net::StreamConn> under) : under_(std::move(under)) {}
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t>) override {
    co_return util::Result<void>{};
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override { return {}; }
  void Close() override {}
  // This is the one method with a real answer, since the search for the socket goes down through
  // it. The stubs above only complete the interface.
  std::shared_ptr<net::StreamConn> NetConn() const override { return under_; }

 private:
  std::shared_ptr<net::StreamConn> under_;
};

// Builds the reading of an established connection. The waits and empty flags both follow from
// `queued`, so they cannot contradict each other: holding(0, 10) is empty and waits for nothing,
// holding(10, 10) waits. The acked flag keeps its default, because an empty queue alone is not an
// acknowledged end.
xrayCarrierSend holding(std::uint64_t queued, std::uint64_t sent, bool unsent = false) {
  xrayCarrierSend s;
  s.key[0] = kTcpEstablished;
  s.bytes[0] = queued;
  s.bytes[1] = sent;
  s.unsent = unsent;
  s.waitKnown = true;
  s.waits = queued > 0;
  s.empty = queued == 0;
  return s;
}

// In FIN-WAIT-2 the peer has acknowledged our FIN, and with it every byte queued before it. That
// is why acked and empty are set together.
xrayCarrierSend ackedState() {
  xrayCarrierSend s;
  s.key[0] = kTcpFinWait2;
  s.acked = s.empty = true;
  s.waitKnown = true;
  return s;
}

// A vector of derived pointers does not convert to a vector of base pointers, so it is copied by
// range. The copies share ownership with the originals, which lets a test go on changing a
// carrier's state after the drain has taken it.
std::vector<std::shared_ptr<net::StreamConn>> asConns(
    const std::vector<std::shared_ptr<FakeCarrier>>& v) {
  return {v.begin(), v.end()};
}

TEST(CarrierSend, ProgressNeedsAStateChangeOrMoreThan1023Bytes) {
  struct Case {
    const char* name;
    xrayCarrierSend a, b;
    bool moved;
  };
  // The byte counts match those of the partner row, so only the TCP state can make this pair count
  // as progress.
  auto stateChanged = holding(100, 0);
  stateChanged.key[0] = kTcpFinWait2;
  // The threshold is on the size of the change, in either direction for the queue: from 5000 both
  // 3976 and 6024 are 1024 away and count. For sent bytes, 100 to 1123 is 1023 and does not count,
  // 100 to 1124 does.
  const Case cases[] = {
      {"same", holding(5000, 100), holding(5000, 100), false},
      {"1023 sent", holding(5000, 100), holding(5000, 1123), false},
      {"1024 sent", holding(5000, 100), holding(5000, 1124), true},
      {"queue shrank 1024", holding(5000, 100), holding(3976, 100), true},
      {"queue grew 1024", holding(5000, 100), holding(6024, 100), true},
      {"state", holding(100, 0), stateChanged, true},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayCarrierSendMoved(c.a, c.b), c.moved) << c.name;
}

// Each case runs one drain, polled every 100 ms as the graceful close polls it.
TEST(CarrierDrain, EndsWhenAcknowledgedGoneStalledOrOutOfTime) {
  struct Case {
    const char* name;
    // The state of the one carrier at a poll `t` after the start.
    std::function<std::optional<xrayCarrierSend>(util::Duration t)> script;
    // Measured on the manual clock from the start. The clock moves before each check, so even a
    // drain that is over at once ends at 100ms and not at zero.
    util::Duration endsAt;
    std::string line;  // empty: ends without a line
  };
  const Case cases[] = {
      {"all acknowledged at once", [](util::Duration) { return ackedState(); }, 100ms, ""},
      {"gone at once", [](util::Duration) { return std::nullopt; }, 100ms, ""},
      {"never moving", [](util::Duration) { return holding(9000, 500); }, 30s,
       "[xray] a reset flow's connection was closed before its server acknowledged everything the "
       "app sent: nothing acknowledged for 30s (fix136 drain)"},
      {"moves for 10 s, then stalls",
       [](util::Duration t) {
         // The sent count grows by 2000 bytes per 100 ms poll, well over the progress threshold,
         // and freezes at 200000 after 10 s. The 30 s stall is counted from that last progress,
         // hence the end at 40 s.
         auto ms =
             std::chrono::duration_cast<std::chrono::milliseconds>(std::min<util::Duration>(t, 10s))
                 .count();
         return holding(900000, static_cast<std::uint64_t>(ms) * 20);
       },
       40s,
       "[xray] a reset flow's connection was closed before its server acknowledged everything the "
       "app sent: nothing acknowledged for 30s (fix136 drain)"},
      {"still sending at 300 s",
       [](util::Duration t) {
         // Here the count never freezes, so the stall limit is never reached and only the overall
         // limit of 300 s can end the drain.
         auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
         return holding(900000, static_cast<std::uint64_t>(ms) * 20);
       },
       300s,
       "[xray] a reset flow's connection was closed before its server acknowledged everything the "
       "app sent: still sending after 5m0s (fix136 drain)"},
      {"acknowledged after 12 s",
       [](util::Duration t) -> std::optional<xrayCarrierSend> {
         // An acknowledged end comes before the 30 s stall limit and leaves no line, though
         // nothing moved for the 12 s before it.
         if (t >= 12s) return ackedState();
         return holding(9000, 500);
       },
       12s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ManualClock clock;
    auto carrier = std::make_shared<FakeCarrier>();
    // The drain needs a carrier that holds data when it begins, or there would be nothing to drain
    // and no drain returned. The script takes over from the first poll.
    carrier->state = holding(9000, 500);
    std::vector<std::string> lines;
    const auto start = clock.now();
    // The count is shared by the whole process, so the test compares with the value before instead
    // of with fixed numbers.
    const int running = xrayCarrierDrainsRunning();
    auto d = xrayCarrierDrainBegin(asConns({carrier}), start, kXrayCarrierDrainStall,
                                   kXrayCarrierDrainMax, fakeState, true,
                                   [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(d);
    EXPECT_EQ(xrayCarrierDrainsRunning(), running + 1);
    EXPECT_EQ(carrier->closeWrites, 1);  // nothing unsent: the FIN follows the queue at once
    bool over = false;
    // 4000 polls of 100 ms cover 400 s, past the longest limit of 300 s. A drain that never ends
    // therefore fails the assertion below instead of hanging the test.
    for (int i = 0; i < 4000 && !over; ++i) {
      clock.advance(kXrayCarrierDrainPoll);
      // The state for the new time must be in place before over() reads it, and the clock must
      // have moved before the script is asked.
      carrier->state = c.script(clock.now() - start);
      over = d->over(clock.now(), false);
    }
    ASSERT_TRUE(over);
    EXPECT_EQ(clock.now() - start, c.endsAt);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    d->end();
    // A second end() must not give the slot back again, or the count below would be one too low.
    d->end();  // once
    EXPECT_EQ(xrayCarrierDrainsRunning(), running);
  }
}

TEST(CarrierDrain, KeepsOnlyConnectionsThatHoldDataAndShutsThemBehindTheirQueue) {
  util::ManualClock clock;
  auto empty = std::make_shared<FakeCarrier>();
  empty->state = holding(0, 100);
  auto acked = std::make_shared<FakeCarrier>();
  acked->state = ackedState();
  auto unreadable = std::make_shared<FakeCarrier>();
  // None of the three has anything left to deliver: one queue is empty, one is fully acknowledged
  // and one has no state set. No drain is returned, and the null sink is never needed.
  EXPECT_FALSE(xrayCarrierDrainBegin(asConns({empty, acked, unreadable}), clock.now(), 30s, 300s,
                                     fakeState, true, nullptr));

  auto unsent = std::make_shared<FakeCarrier>();
  unsent->state = holding(9000, 0, true);
  // The empty carrier is dropped from the list and the other kept. Passing false for the counted
  // argument keeps this drain out of the limited slots.
  auto d = xrayCarrierDrainBegin(asConns({empty, unsent}), clock.now(), 30s, 300s, fakeState, false,
                                 nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->conns.size(), 1u);
  EXPECT_FALSE(d->counted);
  // Data not yet sent: the end waits until it has left.
  EXPECT_EQ(unsent->closeWrites, 0);
  clock.advance(100ms);
  EXPECT_FALSE(d->over(clock.now(), false));
  EXPECT_EQ(unsent->closeWrites, 0);
  // Once the unsent mark is gone, the next over() call shuts the write side. The queue still holds
  // 9000 unacknowledged bytes, so the drain goes on, and the poll after that must not shut it a
  // second time.
  unsent->state = holding(9000, 0, false);
  clock.advance(100ms);
  EXPECT_FALSE(d->over(clock.now(), false));
  EXPECT_EQ(unsent->closeWrites, 1);
  clock.advance(100ms);
  EXPECT_FALSE(d->over(clock.now(), false));
  EXPECT_EQ(unsent->closeWrites, 1);
  // Force ends the drain although it has neither stalled nor run out of time and its data is still
  // unacknowledged.
  EXPECT_TRUE(d->over(clock.now(), true));  // forced
  d->end();
}

TEST(CarrierDrain, The33rdCountedDrainIsRefusedWithTheCapLine) {
  util::ManualClock clock;
  std::vector<std::string> lines;
  auto sink = [&](const std::string& l) { lines.push_back(l); };
  // The slots are shared by the whole process. A counted drain left over from another test would
  // make the loop below hit the limit early.
  ASSERT_EQ(xrayCarrierDrainsRunning(), 0);
  std::vector<std::shared_ptr<FakeCarrier>> carriers;
  std::vector<std::shared_ptr<xrayCarrierDrain>> drains;
  // Each carrier is kept in the outer list, also when its drain is refused, so the test can look
  // at the refused one through carriers.back().
  auto begin = [&](bool counted) {
    auto c = std::make_shared<FakeCarrier>();
    c->state = holding(9000, 0);
    carriers.push_back(c);
    return xrayCarrierDrainBegin(asConns({c}), clock.now(), 30s, 300s, fakeState, counted, sink);
  };
  for (int i = 0; i < kXrayCarrierDrainSlots; ++i) {
    auto d = begin(true);
    ASSERT_TRUE(d) << i;
    drains.push_back(d);
  }
  // The refusal counter is never reset here and may already stand above zero, so the expected
  // number in the line is built from its value before the refusal.
  const auto refusedBefore = xrayCarrierDrainRefusals();
  EXPECT_FALSE(begin(true));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[xray] a reset flow's connection was closed without its drain: 32 drains already run "
            "(fix136); what its send queue still held may be lost; " +
                std::to_string(refusedBefore + 1) + " times since the start (fix142)");
  // The refused carrier was left alone; an uncounted drain is not limited.
  EXPECT_EQ(carriers.back()->closeWrites, 0);
  auto uncounted = begin(false);
  EXPECT_TRUE(uncounted);
  uncounted->end();
  // An ended drain frees its slot.
  drains.front()->end();
  auto again = begin(true);
  EXPECT_TRUE(again);
  drains.push_back(again);
  // The first drain is ended here for the second time. The count still comes to exactly zero,
  // since its slot was given back only once.
  for (auto& d : drains) d->end();
  EXPECT_EQ(xrayCarrierDrainsRunning(), 0);
}

TEST(CarrierDrain, SocketIsFoundThroughAtMost16Layers) {
  auto tcp = std::make_shared<FakeCarrier>();
  std::shared_ptr<net::StreamConn> c = tcp;
  EXPECT_EQ(carrierDrainSocket(c), tcp);
  // After this loop the socket lies under exactly 16 layers and is still found. One more layer
  // makes 17, and the search gives up with null.
  for (int i = 0; i < 16; ++i) c = std::make_shared<Layer>(c);
  EXPECT_EQ(carrierDrainSocket(c), tcp);
  c = std::make_shared<Layer>(c);
  EXPECT_EQ(carrierDrainSocket(c), nullptr);
  // A chain that ends in nothing and a null connection both give null, so callers need no check of
  // their own.
  EXPECT_EQ(carrierDrainSocket(std::make_shared<Layer>(nullptr)), nullptr);
  EXPECT_EQ(carrierDrainSocket(nullptr), nullptr);
}

TEST(CarrierSlot, PostDialFilesOwnCarriersAndTheFirstHop) {
  auto slot = std::make_shared<xrayCarrierSlot>();
  // The slot travels in the session, and the session in the context; that is how the post-dial
  // hook finds where to file a connection. With a single outbound pushed, a dial counts as the
  // leg's own carrier.
  auto session = std::make_shared<engines::xray::Session>();
  session->carrierSlot = slot;
  session->pushOutbound("leg");
  auto ctx = engines::xray::withSession(util::Context::background(), session);

  std::vector<std::shared_ptr<FakeCarrier>> own;
  // Two more than the slot keeps. The last two are not filed, so the newest one kept is own[7] and
  // not own[9].
  for (int i = 0; i < 10; ++i) {
    own.push_back(std::make_shared<FakeCarrier>());
    xrayCarrierPostDial(ctx, own.back());
  }
  // Not a TCP socket: not a carrier.
  xrayCarrierPostDial(ctx, std::make_shared<Layer>(nullptr));
  // A dial through a chain of two outbounds reaches the first hop.
  auto hopSession = std::make_shared<engines::xray::Session>();
  // This session shares the slot but has two outbounds, so its connection is filed as the hop and
  // leaves the list of own carriers untouched.
  hopSession->carrierSlot = slot;
  hopSession->pushOutbound("leg");
  hopSession->pushOutbound("hop");
  auto hop = std::make_shared<FakeCarrier>();
  xrayCarrierPostDial(engines::xray::withSession(util::Context::background(), hopSession), hop);
  // Without a slot nothing is recorded (and nothing fails).
  auto bare = std::make_shared<engines::xray::Session>();
  bare->pushOutbound("leg");
  xrayCarrierPostDial(engines::xray::withSession(util::Context::background(), bare), hop);
  // Here the context has no session at all, one step less than the session without a slot above.
  xrayCarrierPostDial(util::Context::background(), hop);

  auto p = slot->peek();
  EXPECT_EQ(p.conn, own[7]);  // the newest of the 8 kept
  EXPECT_EQ(p.hop, hop);

  // Holds: only a live carrier with unacknowledged data.
  for (auto& c : own) c->state = holding(0, 10);
  EXPECT_FALSE(slot->holds(fakeState));
  own[3]->state = holding(10, 10);
  EXPECT_TRUE(slot->holds(fakeState));
  own[3]->state = ackedState();
  EXPECT_FALSE(slot->holds(fakeState));

  // A collected carrier is gone from the slot.
  p = {};
  // The peek result held a strong pointer to own[7], so it had to be emptied first. After the
  // reset the carrier is gone, which shows that the slot does not keep carriers alive, and peek()
  // falls back to own[6].
  std::weak_ptr<FakeCarrier> weak7 = own[7];
  own[7].reset();
  EXPECT_TRUE(weak7.expired());
  EXPECT_EQ(slot->peek().conn, own[6]);

  // Eight carriers were kept and one has expired, so seven are handed over. Taking empties the
  // list of own carriers but leaves the hop, which only clear() removes.
  auto taken = slot->take();
  EXPECT_EQ(taken.size(), 7u);
  EXPECT_TRUE(slot->take().empty());
  EXPECT_EQ(slot->peek().conn, nullptr);
  EXPECT_EQ(slot->peek().hop, hop);
  slot->clear();
  EXPECT_EQ(slot->peek().hop, nullptr);
}

TEST(DrainRegistry, EndsAnOwnersEntriesOrAllOutsideItsMutex) {
  // A null owner stands for all entries. The zero also proves that the registry, shared by the
  // whole process, is empty, which the exact counts below rely on.
  ASSERT_EQ(endFlowDrains(nullptr), 0);
  int a = 0, b = 0;
  std::vector<std::string> stopped;
  // The owner is only an address to compare by, so plain integers will do. The returned function
  // removes this one entry without running its stop function.
  auto unA1 = flowDrainAdd(&a, [&] { stopped.push_back("a1"); });
  auto unA2 = flowDrainAdd(&a, [&] { stopped.push_back("a2"); });
  auto unB = flowDrainAdd(&b, [&] { stopped.push_back("b"); });
  auto unGone = flowDrainAdd(&b, [&] { stopped.push_back("unregistered"); });
  unGone();
  unGone();  // harmless twice
  EXPECT_EQ(flowDrainCount(), 3);
  EXPECT_EQ(endFlowDrains(&a), 2);
  EXPECT_EQ(stopped, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(endFlowDrains(&a), 0);
  unA1();  // an ended entry's unregister finds nothing

  // A stop function may use the registry itself: it runs after the mutex is released.
  auto unNested = flowDrainAdd(&a, [&] {
    stopped.push_back("nested");
    // This entry is added while endFlowDrains() is at work and is not part of that round. The
    // first call therefore reports two, "b" and "nested", and the next call ends the added one.
    flowDrainAdd(&b, [&] { stopped.push_back("added by a stop"); });
    EXPECT_GE(flowDrainCount(), 1);
  });
  EXPECT_EQ(endFlowDrains(nullptr), 2);
  EXPECT_EQ(endFlowDrains(nullptr), 1);
  EXPECT_EQ(stopped, (std::vector<std::string>{"a1", "a2", "b", "nested", "added by a stop"}));
  EXPECT_EQ(flowDrainCount(), 0);
}

TEST(InstDrains, RetiredWithinItsSessionStoppedAfterIt) {
  std::atomic<std::int64_t> epoch{7};
  // The epoch is read anew at each call, so changing the variable later moves the session on for
  // records that already exist.
  auto epochFn = [&] { return epoch.load(); };
  int stops = 0;

  // Unbound: no session to end.
  xrayInstDrains unbound(epochFn);
  EXPECT_FALSE(unbound.sessionEnded());

  // Closed within its session: retired, its drains go on.
  auto live = std::make_shared<xrayInstDrains>(epochFn);
  live->bind(7);
  // The first bind wins. A later one must not move the record to another session, so it stays at
  // 7.
  live->bind(9);  // once
  EXPECT_EQ(live->session.load(), 7);
  auto un = flowDrainAdd(live.get(), [&] { ++stops; });
  EXPECT_FALSE(live->sessionEnded());
  // The epoch still equals the bound 7, so closing only marks the record as retired, and its
  // registered drain is left to finish.
  live->Close();
  EXPECT_TRUE(live->retired.load());
  EXPECT_FALSE(live->stopped.load());
  EXPECT_FALSE(live->sessionEnded());
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(flowDrainCount(), 1);
  // The session moves on: ended, and a later close stops what is left.
  epoch = 8;
  EXPECT_TRUE(live->sessionEnded());
  // Closing again is not a no-op: the session has ended by now, so this call runs the stop
  // function that the first close left alone.
  live->Close();
  EXPECT_TRUE(live->stopped.load());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(flowDrainCount(), 0);

  // Closed after its session: stopped at once.
  auto old = std::make_shared<xrayInstDrains>(epochFn);
  // The epoch already stands at 8, so a record bound to 5 has outlived its session before it
  // closes. It goes straight to stopped and is never marked as retired.
  old->bind(5);
  flowDrainAdd(old.get(), [&] { ++stops; });
  old->Close();
  EXPECT_FALSE(old->retired.load());
  EXPECT_TRUE(old->stopped.load());
  EXPECT_EQ(stops, 2);
}

TEST(InstDrains, ANewInstanceEndsThePreviousSessionsDrains) {
  boost::asio::io_context io;
  util::ManualClock clock;
  net::SocketProtector protector;
  engines::xray::FakeEngine engine;
  engines::xray::InstanceOptions o;
  o.env = net::Env{io.get_executor(), &clock, &protector, nullptr};
  auto prev = engine.CreateInstance(R"({"outbounds":[{"tag":"out","protocol":"freedom"}]})", o);
  ASSERT_TRUE(prev) << prev.error().text();
  auto next = engine.CreateInstance(R"({"outbounds":[{"tag":"out","protocol":"freedom"}]})", o);
  ASSERT_TRUE(next);
  std::atomic<std::int64_t> epoch{3};
  // Attaching creates the record and makes it findable by the instance's id, which the two lookups
  // below check. The record is not bound to a session yet.
  auto prevRec = xrayInstDrainsAttach(**prev, [&] { return epoch.load(); });
  auto nextRec = xrayInstDrainsAttach(**next, [&] { return epoch.load(); });
  EXPECT_EQ(xrayInstDrainsOf((*prev)->id()), prevRec);
  EXPECT_EQ(xrayInstDrainsOf((*next)->id()), nextRec);
  xrayInstDrainsBind(**prev, 3);
  int stops = 0;
  flowDrainAdd(prevRec.get(), [&] { ++stops; });
  // An entry without an owner belongs to no instance. stopSessionDrains() ends it together with
  // the previous instance's own entry, hence two stops.
  flowDrainAdd(nullptr, [&] { ++stops; });
  // Same epoch, yet the previous instance's session is over once it is replaced.
  stopSessionDrains(*prev);
  EXPECT_TRUE(prevRec->stopped.load());
  EXPECT_TRUE(prevRec->sessionEnded());
  EXPECT_EQ(stops, 2);
  // The ended epoch is kept for the whole process and may already be higher from elsewhere, so
  // only a lower bound can be checked.
  EXPECT_GE(xrayEndedEpoch(), 3);
  // A record bound to the ended epoch has ended as well.
  xrayInstDrainsBind(**next, 3);
  EXPECT_TRUE(nextRec->sessionEnded());
  (*prev)->Close();
  (*next)->Close();
  // Runs whatever the two closes left on the context before the instances and the clock are
  // destroyed.
  io.run();
}

// The readings and the option on real loopback sockets.
TEST(CarrierKernel, ReadsSendStateAndSetsTheUserTimeout) {
  boost::asio::io_context io;
  util::ManualClock clock;
  net::SocketProtector protector;
  using boost::asio::ip::tcp;
  // Port 0 lets the system choose a free port, so runs side by side do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  net::TCPDialerOptions opts;
  int controlled = -1;
  // The hook gets the socket before it connects. It notes the descriptor, to prove that it ran,
  // and passes the call on to the function under test.
  opts.beforeConnect = [&](std::string_view network, std::string_view address, int fd) {
    controlled = fd;
    return xrayUplinkRxtControl(network, address, fd);
  };
  net::TCPDialer dialer(net::Env{io.get_executor(), &clock, &protector, nullptr}, opts);
  std::shared_ptr<net::StreamConn> conn;
  auto dest = net::Destination::parse("127.0.0.1:" + std::to_string(port), net::Network::kTcp);
  ASSERT_TRUE(dest);
  boost::asio::co_spawn(
      io,
      [&]() -> util::Task<void> {
        auto d = dialer.DialStream(util::Context::background(), *dest);
        auto r = co_await std::move(d);
        if (r) conn = *r;
      },
      boost::asio::detached);
  tcp::socket peer(io);
  acceptor.async_accept(peer, [](boost::system::error_code) {});
  // The dial and the accept finish in either order on the same context, so the loop waits for
  // both. It is bounded: 1000 rounds of at most 50 ms are 50 s.
  for (int i = 0; i < 1000 && (!conn || !peer.is_open()); ++i) io.run_one_for(50ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(peer.is_open());
  ASSERT_GE(controlled, 0);

  auto* sock = dynamic_cast<net::TCPSocketConn*>(conn.get());
  ASSERT_NE(sock, nullptr);
  unsigned timeout = 0;
  socklen_t len = sizeof timeout;
  ASSERT_TRUE(sock->withSocket(
      [&](int fd) { ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &len); }));
  // The kernel takes this option in milliseconds, so 30000 is 30 s.
  EXPECT_EQ(timeout, 30000u);

  auto st = xrayCarrierSendState(conn);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->key[0], kTcpEstablished);
  // A fresh connection has nothing queued, so it is empty, yet not acked, because no end has been
  // sent. The two flags must not be taken for one another.
  EXPECT_TRUE(st->empty);
  EXPECT_FALSE(st->acked);
  EXPECT_TRUE(st->waitKnown);
  EXPECT_FALSE(st->waits);

  // Bytes the peer sent and nobody read wait in the receive queue and count as received.
  const std::string hello = "hello carrier";
  boost::asio::write(peer, boost::asio::buffer(hello));
  // Awaits the bytes' arrival, bounded.
  ASSERT_TRUE(sock->withSocket([](int fd) {
    // Polling waits up to 5 s for the bytes without reading them. A read would empty the receive
    // queue and spoil the nread check below.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
  }));
  auto sample = xrayAcklossSampleOf(conn);
  ASSERT_TRUE(sample) << sample.error().text();
  // All 13 bytes are still unread, so the waiting count and the received count agree. The number
  // of segments is up to the kernel, so only a minimum is checked for it.
  EXPECT_EQ(sample->nread, hello.size());
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->rx, hello.size());
  EXPECT_GE(sample->segsIn, 1u);
  EXPECT_EQ(sample->state, kTcpEstablished);

  // Not a TCP socket: an invalid-argument error; a closed one reads as gone.
  auto bad = xrayCarrierSendState(std::make_shared<Layer>(nullptr));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), std::make_error_code(std::errc::invalid_argument));
  conn->Close();
  // Runs the handlers that are ready after the close, so that the next reading meets a closed
  // connection.
  io.poll();
  EXPECT_FALSE(xrayCarrierSendState(conn));

  // Only TCP networks get the option; its errors never fail a dial.
  EXPECT_TRUE(xrayUplinkRxtControl("udp", "127.0.0.1:53", -1));
  // The descriptor is invalid, so setting the option on it cannot work, yet the result is success
  // and a dial would go on without the option.
  EXPECT_TRUE(xrayUplinkRxtControl("tcp4", "127.0.0.1:53", -1));
}

}  // namespace
}  // namespace config::xray
