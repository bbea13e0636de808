/*
 * Sets up and tears down a tunnel device around an lwIP stack. The builder starts the client
 * session, waits for an earlier stack to finish closing, registers the output function and
 * connection handlers, and rolls back if it fails midway. Packets from the interface go through
 * Write into the stack, except IPv6 ones, which are refused here; the stack's packets leave
 * through the output function. Counters, registrations and the closing flag are process-wide, so
 * an old tunnel checks that its stack is still current before it removes handlers. Disconnect
 * blocks output first, then closes the stack on another thread, then ends the client session.
 */
#include "core/tun2socks/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config/policy/route_verdicts.h"
#include "core/config/reconnect/session_end.h"
#include "core/config/reconnect/state_file.h"
#include "core/connectivity/deferred_verdict.h"
#include "core/connectivity/udp_probe.h"
#include "core/stack/guards.h"
#include "core/tun2socks/ipv6_refusal.h"
#include "core/tun2socks/tcp_relay.h"
#include "net/tcp_dialer.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tun2socks {

namespace asio = boost::asio;

// What the output function of one tunnel writes through. `closed` is set under the TUN output
// mutex, so once a tunnel is torn down no packet can reach its writer (whose descriptor the host
// may have reused).
struct OutputState {
  // Shared by the tunnel and its registered output function. The function may stay registered
  // after teardown; it then finds `closed` set and returns an error without touching the writer.
  std::shared_ptr<TunWriter> writer;
  bool closed = false;
};

namespace {

struct Globals {
  std::atomic<std::uint64_t> up{0}, down{0};
  // Holds 0 or 1. Going back to 0 after a close happens under closeMu, so a waiter on closeCv
  // cannot miss the change between testing its condition and going to sleep.
  std::atomic<std::int32_t> stackClosing{0};
  std::mutex closeMu;
  std::condition_variable closeCv;

  std::mutex outputGuard;  // output registration
  // The three `current` fields describe the tunnel built last. A failed build puts the first two
  // back; teardown compares the writer and stack with its own to learn whether a newer tunnel has
  // taken over. The stack is held weakly, so this record does not keep a closed one alive.
  stack::OutputFn currentOutput;
  std::shared_ptr<TunWriter> currentWriter;
  std::weak_ptr<stack::LwipStack> currentStack;

  std::mutex tunOutputMu;  // every write to a TunWriter

  // Counts over the life of the process: unlike up and down, it is not reset when a tunnel is
  // built.
  std::atomic<std::uint64_t> ipv6Count{0};
  std::atomic<std::int64_t> ipv6LastLogNs{0};
  PanicLimiter updateUDP;
};

Globals& g() {
  // Never destroyed: a stack still closing on its detached thread uses it while the process exits.
  static auto* globals = new Globals();
  return *globals;
}

std::int64_t monoNs(const util::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.now().time_since_epoch()).count();
}

constexpr auto kDnsHold = std::chrono::seconds(30);
// 150 waits of 100 ms make the 15 s that the builder's error message speaks of.
constexpr int kStackCloseWaits = 150;
constexpr auto kStackCloseStep = std::chrono::milliseconds(100);

// Closes `st` off the caller's path; the flag stays set until the close has really finished, so
// the next tunnel never builds a stack beside one still closing.
std::shared_ptr<std::atomic<bool>> closeStackInBackground(std::shared_ptr<stack::LwipStack> st,
                                                          std::function<void()> after) {
  // stackClosing is one flag for the whole process, while `done` belongs to this call alone, so
  // Disconnect can wait for its own stack.
  auto done = std::make_shared<std::atomic<bool>>(false);
  g().stackClosing.store(1);
  std::thread([st = std::move(st), after = std::move(after), done] {
    // `after` runs once the stack is closed and before `done` is set. A caller that sees `done`
    // therefore knows that both have finished.
    st->Close();
    if (after) after();
    {
      std::lock_guard lock(g().closeMu);
      g().stackClosing.store(0);
      done->store(true);
    }
    g().closeCv.notify_all();
  }).detach();
  return done;
}

void closeOutput(const std::shared_ptr<OutputState>& out) {
  // Taking the mutex waits out a write already in progress. When this returns, no write through
  // the output function is under way and later ones fail.
  std::lock_guard lock(g().tunOutputMu);
  out->closed = true;
}

void noteIPv6Refusal(const std::string& reason, const util::Clock& clock) {
  // Dropped multicast is left out before the count, so it neither raises the total nor uses up a
  // log entry.
  if (reason == kIPv6DroppedMulticast) return;
  const std::uint64_t total = g().ipv6Count.fetch_add(1) + 1;
  const std::int64_t now = monoNs(clock);
  std::int64_t last = g().ipv6LastLogNs.load();
  const bool first = total == 1;
  // At most one log entry per 60 s after the first. With a first refusal at 0 s, one at 59 s is
  // only counted and one at 60 s is logged. When several threads pass this test together, the
  // compare-exchange lets just one of them log, since the others no longer find the `last` they
  // read.
  if (!first && now - last < 60'000'000'000) return;
  if (!first && !g().ipv6LastLogNs.compare_exchange_strong(last, now)) return;
  if (first) g().ipv6LastLogNs.store(now);
  seams::LogIPv6Refused(reason, total);
  util::log::info(
      "[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel)",
      {{"answer", reason}, {"total", total}});
}

}  // namespace

TunnelEnv TunnelEnv::process() {
  auto& rt = util::Runtime::global();
  TunnelEnv env;
  env.executor = rt.executor();
  env.clock = &rt.clock();
  env.sleep = [](util::Duration d) { std::this_thread::sleep_for(d); };
  return env;
}

std::uint64_t trafficUp() {
  return g().up.load();
}
std::uint64_t trafficDown() {
  return g().down.load();
}
std::uint64_t ipv6Refusals() {
  return g().ipv6Count.load();
}
bool waitStackClosedForTest(util::Duration limit) {
  std::unique_lock lock(g().closeMu);
  return g().closeCv.wait_for(lock, limit, [] { return g().stackClosing.load() == 0; });
}
void setStackClosingForTest(bool closing) {
  g().stackClosing.store(closing ? 1 : 0);
}

// --- construction

struct TunnelBuilder {
  std::shared_ptr<TunWriter> writer;
  std::shared_ptr<vorlane::Client> client;
  bool udpEnabled = false;
  TunnelEnv env;

  util::Result<std::shared_ptr<vorlanetunnel>> build();
};

util::Result<std::shared_ptr<vorlanetunnel>> TunnelBuilder::build() {
  util::Clock& clock = *env.clock;
  // Counting continues from the values handed in here, and Disconnect hands the totals back.
  // Starting at 5000 bytes up, a session that sends 200 more records 5200.
  auto [up0, down0] = seams::BeginSessionTraffic();
  g().up.store(up0);
  g().down.store(down0);
  seams::SetTunnelActivitySource([] { return g().up.load() + g().down.load(); });
  config::reconnect::ClearStaleReconnectState();
  if (!writer) return util::fail("must provide a TUN writer");

  // A failed start returns before EndOnFailure exists, so EndSession is called only for a session
  // that did start. From there on, any exit before sessionKept is set ends it.
  if (auto err = client->StartSession()) {
    return util::fail(
        util::Error::wrap("failed to start backend Client session", platerrors::asError(err)));
  }
  bool sessionKept = false;
  struct EndOnFailure {
    std::shared_ptr<vorlane::Client> c;
    bool& kept;
    ~EndOnFailure() {
      if (!kept) c->EndSession();
    }
  } endOnFailure{client, sessionKept};

  // The wait comes before outputGuard is taken. Held during these 15 s, the guard would block
  // releaseHandlers of the tunnel being torn down.
  for (int i = 0; i < kStackCloseWaits && g().stackClosing.load() != 0; ++i)
    env.sleep(kStackCloseStep);
  if (g().stackClosing.load() != 0) {
    util::log::error(
        "previous lwIP stack is still closing after 15s; refusing to build an overlapping stack");
    return util::fail(platerrors::asError(platerrors::NewPlatformError(
        platerrors::InternalError, "previous tunnel is still shutting down; please try again")));
  }

  // Held until build returns, so releaseHandlers and DiscardLeakedTunnel see the registrations
  // either before or after this build, never halfway. On failure the locals unwind in reverse: the
  // new stack is closed, the previous output is restored, the guard is released, and the client
  // session ends last.
  std::unique_lock guard(g().outputGuard);
  bool complete = false;
  struct RestoreOnFailure {
    bool& complete;
    stack::OutputFn previousOutput;
    std::shared_ptr<TunWriter> previousWriter;
    ~RestoreOnFailure() {
      if (complete) return;
      if (previousOutput) stack::RegisterOutputFn(previousOutput);
      g().currentOutput = previousOutput;
      g().currentWriter = previousWriter;
      util::log::warn(
          "T2SGUARD newTunnel did not complete - restored the previous chain's output "
          "registration");
    }
  } restore{complete, g().currentOutput, g().currentWriter};

  auto t = std::shared_ptr<vorlanetunnel>(new vorlanetunnel());
  t->env = env;
  t->tunWriter = writer;
  t->client = client;
  t->appleSplit = std::make_shared<seams::AppleSplitSession>();
  auto out = std::make_shared<OutputState>();
  out->writer = writer;
  // Weak, because the output function can stay registered after this tunnel is gone and must not
  // keep the split session alive. Once the session is gone, packets simply count as tunnel
  // traffic.
  std::weak_ptr<seams::AppleSplitSession> split = t->appleSplit;
  // One writer for both registrations: segment size 0 is an ordinary packet.
  stack::SegmentedOutputFn writeOut = [out, split](
                                          std::span<const std::uint8_t> packet,
                                          std::uint16_t segmentSize) -> util::Result<std::size_t> {
    util::Result<std::size_t> r;
    {
      // The lock covers the closed test and the write together. If it were dropped between them,
      // closeOutput could return and the writer be released just before the write.
      std::lock_guard lock(g().tunOutputMu);
      if (out->closed) return util::fail("tun writer closed");
      r = out->writer->WriteSegmented(packet, segmentSize);
    }
    auto s = split.lock();
    // Packets that the split session claims as direct do not count as tunnel traffic; Write
    // applies the same rule to the upward counter.
    if (!s || !s->AppleSplitDirectPacket(packet, false)) g().down.fetch_add(packet.size());
    return r;
  };
  stack::OutputFn outputFn = [writeOut](std::span<const std::uint8_t> packet) {
    return writeOut(packet, 0);
  };
  // Registered before a stack is claimed or built, so the output function is in place by the time
  // the stack is.
  stack::RegisterOutputFn(outputFn);
  if (writer->SupportsSegmentation()) stack::RegisterSegmentedOutputFn(writeOut);
  g().currentOutput = outputFn;

  // A device of the transport (AmneziaWG) may have opened the stack already for its own
  // interface: the TUN joins that one.
  util::Result<std::shared_ptr<stack::LwipStack>> st = stack::CurrentStack();
  // A stack that cannot be claimed for the TUN is left as it is, and a new one is built and
  // claimed instead.
  if (!*st || !(*st)->claimForTun()) {
    st = stack::NewLWIPStack(env.executor, clock);
    if (st) (*st)->claimForTun();
  }
  if (!st) return util::fail(util::Error::wrap("failed to create the network stack", st.error()));
  t->lwipStack = *st;
  struct CloseStackOnFailure {
    bool& complete;
    std::shared_ptr<stack::LwipStack> st;
    ~CloseStackOnFailure() {
      if (!complete) st->Close();
    }
  } closeStack{complete, t->lwipStack};

  // Relays belong to the client's session: Disconnect ends it, and with it every dial and relay.
  const util::Context session = client->sessionContext();
  auto proxyUDP = std::make_shared<udpHandler>(env.executor, clock, client, session);
  auto toggle = std::make_shared<toggleUDPConnHandler>(clock, proxyUDP);
  std::weak_ptr<toggleUDPConnHandler> weakToggle = toggle;
  toggle->setFallback(std::make_shared<dnsFallbackHandler>(env.executor, clock, [weakToggle] {
    auto tg = weakToggle.lock();
    return tg && tg->fallbackActive();
  }));
  t->udpHandler = toggle;
  toggle->UseFallback.store(!udpEnabled);

  if (udpEnabled) {
    // DNS is held while the verdict on UDP is pending. The callback ends the hold either way; if
    // no callback could be attached, the hold is cleared at once below, as no verdict would come
    // to end it.
    toggle->holdDNS(kDnsHold);
    std::shared_ptr<net::PacketListener> listener = client;
    const bool attached = connectivity::AttachDeferredUDPVerdict(
        listener, [weakToggle](std::optional<util::Error> err) {
          auto tg = weakToggle.lock();
          if (!tg) return;
          if (err) {
            // The fallback is switched on before the hold is cleared, so whatever the hold lets go
            // already finds the new setting. A good verdict only clears the hold: it leaves
            // UseFallback alone, so a fallback that a route verdict set meanwhile stays on.
            tg->UseFallback.store(true);
            tg->clearHold();
            util::log::warn(
                "deferred UDP verdict: unsupported - new UDP flows use the DNS fallback",
                {{"err", *err}});
            seams::LogDeferredUDPVerdict(*err);
          } else {
            tg->clearHold();
            util::log::info("deferred UDP verdict: supported - DNS back on the UDP path");
          }
        });
    if (!attached) toggle->clearHold();
  }

  t->isConnected.store(true);
  // The route sink outlives this function and is not removed at teardown. With a weak pointer it
  // does not keep the tunnel alive, and a verdict that arrives after the tunnel is gone does
  // nothing.
  std::weak_ptr<vorlanetunnel> weakTunnel = t;
  config::policy::SetUDPRouteSink([weakTunnel](const std::string& reason) {
    if (auto tn = weakTunnel.lock()) tn->routeUDPVerdict(reason);
  });

  std::shared_ptr<net::StreamDialer> tunnelDialer = client;
  stack::RegisterTCPConnHandler(std::make_shared<tcpHandler>(
      env.executor, clock, t->appleSplit->StreamDialer(tunnelDialer), session));
  auto directUDP =
      std::make_shared<udpHandler>(env.executor, clock, t->appleSplit->UDPListener([weakToggle] {
        auto tg = weakToggle.lock();
        return tg && !tg->UseFallback.load();
      }),
                                   session);
  stack::RegisterUDPConnHandler(std::make_shared<appleSplitUDPHandler>(
      toggle, directUDP, [split](const net::UdpEndpoint& dst) {
        auto s = split.lock();
        return s && s->AppleSplitBypassUDP(dst);
      }));

  t->directUDP_ = directUDP;
  // Published last, still under outputGuard: these are the identities that teardown compares with
  // its own.
  g().currentWriter = writer;
  g().currentStack = t->lwipStack;
  t->outputState_ = out;
  // Disarms the rollback objects; until both flags are set, leaving this function undoes the
  // build.
  complete = true;
  sessionKept = true;
  return t;
}

ConnectVorlaneTunnelResult ConnectVorlaneTunnelWith(std::shared_ptr<TunWriter> writer,
                                                    std::shared_ptr<vorlane::Client> client,
                                                    bool udpEnabled, TunnelEnv env) {
  // A missing writer or client is refused here, before the builder resets the traffic counters or
  // starts a session.
  if (!writer) {
    return {nullptr,
            platerrors::NewPlatformError(platerrors::InternalError, "must provide a TunWriter")};
  }
  if (!client) {
    return {nullptr, platerrors::NewPlatformError(platerrors::InternalError,
                                                  "must provide a client instance")};
  }
  TunnelBuilder b{std::move(writer), std::move(client), udpEnabled, std::move(env)};
  auto t = b.build();
  if (!t) {
    return {nullptr, platerrors::MakePlatformError(platerrors::SetupTrafficHandlerFailed,
                                                   "failed to connect Vorlane to the TUN device",
                                                   {}, platerrors::ToPlatformError(t.error()))};
  }
  return {*t, nullptr};
}

ConnectVorlaneTunnelResult ConnectVorlaneTunnel(std::shared_ptr<TunWriter> writer,
                                                std::shared_ptr<vorlane::Client> client,
                                                bool udpEnabled) {
  return ConnectVorlaneTunnelWith(std::move(writer), std::move(client), udpEnabled,
                                  TunnelEnv::process());
}

// --- packets

vorlanetunnel::~vorlanetunnel() = default;

util::Result<std::size_t> vorlanetunnel::Write(std::span<const std::uint8_t> packet) {
  if (!isConnected.load()) return util::fail("failed to write, network stack closed");
  // The high four bits of the first byte are the IP version: 0x60 >> 4 is 6, while 0x45 gives 4
  // and goes on to the stack. A refused packet is reported as fully written, because it has been
  // dealt with, and it does not count as traffic up.
  if (!packet.empty() && (packet[0] >> 4) == 6) {
    auto refusal = fkIPv6Refusal(packet);
    std::string reason = std::move(refusal.reason);
    if (!refusal.reply.empty()) {
      // The reply goes straight to the writer and not through the output function, so it has to
      // take the same mutex and test `closed` itself.
      std::lock_guard lock(g().tunOutputMu);
      auto r = outputState_->closed ? util::Result<std::size_t>(util::fail("tun writer closed"))
                                    : tunWriter->Write(refusal.reply);
      if (!r) reason += " (not written: " + r.error().text() + ")";
    }
    noteIPv6Refusal(reason, *env.clock);
    return packet.size();
  }
  if (!appleSplit->AppleSplitDirectPacket(packet, true)) g().up.fetch_add(packet.size());
  return lwipStack->Write(packet);
}

// --- UDP re-probe and route verdicts

util::Task<bool> vorlanetunnel::updateUDPSupportAsync() {
  auto toggle = udpHandler;
  std::shared_ptr<vorlane::Client> c;
  {
    // endClientSession may clear `client` from another thread. The copy taken under the lock keeps
    // the client alive across the wait below.
    std::lock_guard lock(clientMu);
    c = client;
  }
  try {
    connectivity::deferredUDPReset();
    // Lands in the catch below, so an ended session is reported as UDP unsupported, with the
    // fallback on.
    if (!c) throw std::runtime_error("the tunnel's client session has ended");
    std::shared_ptr<net::PacketListener> listener = c;
    auto check = connectivity::CheckUDPConnectivityWithDNS(listener, connectivity::probeResolver(),
                                                           *env.clock);
    auto err = co_await std::move(check);
    toggle->UseFallback.store(err != nullptr);
    toggle->clearHold();
    co_return err == nullptr;
  } catch (...) {
    toggle->UseFallback.store(true);
    logRecoveredPanic(g().updateUDP, *env.clock,
                      "recovered panic in UpdateUDPSupport; reporting UDP unsupported");
    co_return false;
  }
}

bool vorlanetunnel::UpdateUDPSupport() {
  // Keeps the tunnel alive while the coroutine uses it. The get below blocks until the probe ends,
  // so a task on the executor must not call this: it would hold a thread that the probe may need.
  // Such tasks use updateUDPSupportAsync.
  auto self = shared_from_this();
  auto fut = asio::co_spawn(env.executor, updateUDPSupportAsync(), asio::use_future);
  return fut.get();
}

void vorlanetunnel::routeUDPVerdict(const std::string& reason) {
  auto toggle = udpHandler;
  if (!reason.empty()) {
    // routeForcedOff records that the route ruled UDP out, even when the fallback was already on
    // for another cause. That record is what makes a later empty reason start a re-probe.
    if (!toggle->UseFallback.exchange(true)) {
      toggle->routeForcedOff.store(true);
      util::log::warn(
          "in-core re-dial: the new route carries no UDP - new UDP flows use the DNS fallback",
          {{"why", reason}});
    } else if (!toggle->routeForcedOff.exchange(true)) {
      util::log::info(
          "UDP route: the route carries no UDP - UDP was already on the DNS fallback; re-probed "
          "when the route may carry it again",
          {{"why", reason}});
    }
    return;
  }
  // The exchange uses up the record: of two empty reasons in a row only the first starts a probe,
  // and without an earlier refusal nothing happens. UseFallback stays on until the probe has
  // answered.
  if (!toggle->routeForcedOff.exchange(false)) return;
  util::log::info(
      "in-core re-dial: the new route may carry UDP again - re-probing it before UDP goes back on");
  auto self = shared_from_this();
  // The tunnel is passed as a parameter, not captured. Parameters are copied into the coroutine's
  // frame, but captures would live in this lambda, which is gone once routeUDPVerdict returns
  // while the coroutine still runs.
  auto reprobe = [](std::shared_ptr<vorlanetunnel> t) -> util::Task<void> {
    try {
      auto check = t->updateUDPSupportAsync();
      bool ok = co_await std::move(check);
      if (auto l = t->udpHandler->reprobeListener()) l->OnUDPReprobed(ok);
    } catch (...) {
      util::log::error("recovered panic in the UDP re-probe after an in-core re-dial",
                       {{"panic", util::describeException(std::current_exception())}});
    }
  };
  asio::co_spawn(env.executor, reprobe(self), asio::detached);
}

// --- teardown

void vorlanetunnel::endClientSession(std::string_view failureLog) {
  std::shared_ptr<vorlane::Client> c;
  {
    std::lock_guard lock(clientMu);
    // Whoever swaps the pointer out ends the session; a later call finds null and returns.
    // EndSession itself runs outside the lock, so a re-probe that copies the client does not wait
    // for it.
    c = std::exchange(client, nullptr);
  }
  if (!c) return;
  if (auto err = c->EndSession()) util::log::error(failureLog, {{"err", err->Error()}});
}

void vorlanetunnel::releaseHandlers() {
  {
    std::lock_guard guard(g().outputGuard);
    // If a newer tunnel has registered its own stack, the handlers in place are that tunnel's, and
    // clearing them would cut off its connections. This tunnel's own flows are closed below in
    // either case.
    if (g().currentStack.lock() == lwipStack) {
      stack::RegisterTCPConnHandler(nullptr);
      stack::RegisterUDPConnHandler(nullptr);
    }
  }
  if (udpHandler) {
    udpHandler->Handler->closeAll();
    if (udpHandler->FallbackHandler) udpHandler->FallbackHandler->closeAll();
  }
  if (directUDP_) directUDP_->closeAll();
}

void vorlanetunnel::Disconnect() {
  // Only the first caller goes on; a repeated Disconnect, or one after DiscardLeakedTunnel,
  // returns at once.
  if (!isConnected.exchange(false)) return;
  seams::WriteSessionTraffic(g().up.load(), g().down.load());
  config::reconnect::OnVPNClose();
  appleSplit->Close();
  // No packet reaches the writer from here on; its descriptor is released only once the stack
  // that writes through it is closed.
  closeOutput(outputState_);
  auto writer = tunWriter;
  // Both the closing thread and the timeout path below may release the writer, and call_once lets
  // one of them do it. The flag and the writer are held by the lambda, because the closing thread
  // can outlive this call and the tunnel.
  auto released = std::make_shared<std::once_flag>();
  auto releaseTun = [writer, released] {
    std::call_once(*released, [&] {
      if (auto r = writer->Close(); !r) {
        util::log::warn("closing the TUN writer failed", {{"err", r.error()}});
      }
    });
  };
  auto done = closeStackInBackground(lwipStack, releaseTun);
  bool closed = false;
  {
    std::unique_lock lock(g().closeMu);
    // Waits for this call's own flag, for 3 s unless the environment says otherwise. If it is set
    // in time, the closing thread has already released the writer.
    closed = g().closeCv.wait_for(lock, env.closeWait, [&] { return done->load(); });
  }
  if (!closed) {
    // A stack that does not close in time must not keep the interface: release it here (no
    // packet reaches the writer any more), so the warning says what is true.
    releaseTun();
    util::log::warn("lwipStack.Close timed out; tun already released, continuing teardown");
  }
  releaseHandlers();
  util::log::info("T2SGUARD " + stack::GuardStats());
  endClientSession("failed to end backend Client session");
}

void SetUDPReprobeListener(const std::shared_ptr<Tunnel>& tunnel,
                           std::shared_ptr<UDPReprobeListener> listener) {
  // Does nothing for a null tunnel or another implementation of Tunnel, as the cast then gives
  // null.
  auto t = std::dynamic_pointer_cast<vorlanetunnel>(tunnel);
  if (!t || !t->udpHandler) return;
  t->udpHandler->setReprobeListener(std::move(listener));
}

void DiscardLeakedTunnel(const std::shared_ptr<Tunnel>& tunnel, bool devicePublished) {
  try {
    auto t = std::dynamic_pointer_cast<vorlanetunnel>(tunnel);
    // Gives up a tunnel that another one has replaced. Unlike Disconnect, it leaves the session
    // traffic record and the reconnect state untouched. A tunnel already disconnected is skipped.
    if (!t || !t->isConnected.load()) return;
    bool isCurrentWriter, isCurrentStack;
    {
      std::lock_guard guard(g().outputGuard);
      isCurrentWriter = g().currentWriter == t->tunWriter;
      isCurrentStack = g().currentStack.lock() == t->lwipStack;
    }
    t->isConnected.store(false);
    // The writer stays open only when both hold: it is the current one and a device has been
    // published. A replaced writer, or a current one with no published device, is blocked and
    // closed.
    if (isCurrentWriter && devicePublished) {
      util::log::warn(
          "T2SGUARD discard kept its writer OPEN: it is the current global OutputFn under a "
          "published device (late-registration stomp) - leaking the dup'd fd until process "
          "retirement rather than closing the file that device's downstream writes through");
    } else {
      closeOutput(t->outputState_);
      if (auto r = t->tunWriter->Close(); !r) {
        util::log::warn("closing the TUN writer failed", {{"err", r.error()}});
      }
    }
    t->releaseHandlers();
    t->endClientSession("discard: failed to end backend Client session");
    // A superseded stack would otherwise stay open for the life of the process.
    if (!isCurrentStack && t->lwipStack) closeStackInBackground(t->lwipStack, {});
    util::log::info("T2SGUARD scoped-discarded a superseded tunnel");
  } catch (...) {
    util::log::error("panic in DiscardLeakedTunnel",
                     {{"panic", util::describeException(std::current_exception())}});
  }
}

}  // namespace tun2socks
