// Dialing a stream of the xray transport: gate, route to a leg, dispatch into the engine, and
// hand selector-managed streams a flow record.
#include <atomic>

#include "core/config/xray/json.h"
#include "core/config/xray/stream_conn.h"
#include "net/destination.h"

namespace config::xray {

util::Task<util::Result<std::shared_ptr<xrayStreamConn>>> xrayDialAs(
    util::Context ctx, std::shared_ptr<xrayConnHost> host, std::string destination,
    std::string forcedLeg, bool noSpread) {
  using R = util::Result<std::shared_ptr<xrayStreamConn>>;
  if (auto e = ctx.err()) co_return util::fail(*e);
  auto hp = net::splitHostPort(destination);
  if (!hp || hp->first.empty() || hp->second == 0)
    co_return util::fail("xray: invalid address " + xrayQuote(destination));
  auto dest = net::Destination::parse(destination, net::Network::kTcp);
  if (!dest) co_return util::fail("xray: invalid address " + xrayQuote(destination));

  auto view = host->view();
  if (forcedLeg.empty() && view.sel) {
    auto sel = view.sel;
    auto gating = sel->gate(ctx, false, noSpread);
    auto passed = co_await std::move(gating);
    if (!passed) co_return util::fail(passed.error());
    view = host->view();  // the gate may have waited through a rebuild
  }
  if (!view.inst) co_return util::fail("xray: transport closed");
  auto inst = view.inst;

  // The stream outlives the dial: its context ends with the stream, or with the caller's while
  // the dial runs.
  auto sctx = util::Context::withCancel(util::Context::background());
  auto session = std::make_shared<engines::xray::Session>();
  session->bufferBytes = kXrayConnBufferBytes;
  session->probe = ctx.value(kXrayLivenessProbeMark) != nullptr;
  if (!forcedLeg.empty() && ctx.value(kXrayOwnCarrierMark) != nullptr) session->ownCarrier = true;

  std::string leg = forcedLeg;
  if (leg.empty() && view.pooled) {
    auto picking = inst->PickRoute(ctx, *dest);
    auto picked = co_await std::move(picking);
    if (picked && !picked->empty()) leg = *picked;
    if (leg.empty() && view.sel && view.plan && view.plan->leg(view.plan->defaultTag))
      leg = view.plan->defaultTag;
  }
  auto tracker = std::make_shared<xrayErrTracker>(host, inst, leg, dest->hostPort(), noSpread,
                                                  host->clock().now());
  std::weak_ptr<xrayErrTracker> weakTracker = tracker;
  session->errorSink = [weakTracker](const util::Error& e) {
    if (auto t = weakTracker.lock()) t->SubmitError(e);
  };
  const xrayLeg* planLeg = (view.plan && !leg.empty()) ? view.plan->leg(leg) : nullptr;
  if (planLeg && planLeg->kind == "xhttp")
    sctx = util::Context::withValue(sctx, std::string(kXrayLegTrackerKey), tracker);
  if (!leg.empty()) session->forcedOutbound = leg;

  bool muxed = view.muxed, shared = view.shared;
  if (!forcedLeg.empty()) {
    if (auto it = view.obShapes.find(forcedLeg); it != view.obShapes.end()) {
      muxed = it->second.muxed;
      shared = it->second.shared;
    }
  } else if (view.sel && planLeg) {
    muxed = planLeg->muxTCP;
    shared = planLeg->carrierShared;
  }
  // A stream with carriers of its own keeps them in its slot, so its graceful close can drain
  // them and a probe can tell how far it got.
  std::shared_ptr<xrayCarrierSlot> slot;
  if (!muxed && !shared) {
    slot = std::make_shared<xrayCarrierSlot>();
    session->carrierSlot = slot;
  }

  auto cancelWithCaller = ctx.onCancel([sctx](const util::Error& e) { sctx.cancel(e); });
  // An engine that hands the link over only once the leg's connection stands holds a dial to a
  // silent server there, before any byte could be written, so the early silence is watched from
  // the dial as well. Ours hands it over once the flow is routed (writes queue while the leg
  // dials): there the stream's own watch from its first write covers the silent server.
  std::shared_ptr<util::Timer> earlyWatch;
  auto dispatched = std::make_shared<std::atomic<bool>>(false);
  if (view.sel && forcedLeg.empty() && !noSpread && !leg.empty()) {
    const util::TimePoint dialAt = host->clock().now();
    earlyWatch = host->clock().schedule(
        kXrayEarlySilence, [sel = view.sel, weakHost = std::weak_ptr<xrayConnHost>(host), leg,
                            dialAt, dispatched, sctx] {
          if (dispatched->load() || sctx.done()) return;
          auto h = weakHost.lock();
          if (!h || h->legAnsweredSince(leg, dialAt)) return;
          sel->onEarlySilence(leg);
        });
  }
  auto dispatching = inst->Dispatch(sctx, session, *dest);
  auto link = co_await std::move(dispatching);
  dispatched->store(true);
  if (earlyWatch) earlyWatch->cancel();
  cancelWithCaller.reset();
  if (!link) {
    sctx.cancel();
    co_return util::fail(util::Error::wrap("xray dispatch", link.error()));
  }
  if (auto e = ctx.err()) {
    (*link)->Close();
    sctx.cancel();
    co_return util::fail(*e);
  }
  xrayStreamConn::Init init{host,  inst,   *link,   sctx, tracker, dest->hostPort(),
                            muxed, shared, noSpread};
  init.slot = std::move(slot);
  init.drains = xrayInstDrainsOf(inst->id());
  auto stream = std::make_shared<xrayStreamConn>(std::move(init));
  if (view.sel && forcedLeg.empty() && !noSpread) {
    std::weak_ptr<xrayStreamConn> weak = stream;
    auto flow = host->flows()->add(
        leg, dest->hostPort(), false,
        [weak]() -> std::int64_t {
          auto s = weak.lock();
          return s ? s->pendingBytes() : 0;
        },
        [weak](const util::Error& e) {
          if (auto s = weak.lock()) s->abort(e);
        });
    stream->manage(view.sel, flow);
    tracker->attach(flow, view.sel);
  } else {
    tracker->attach(nullptr, forcedLeg.empty() ? view.sel : nullptr);
  }
  co_return R(std::move(stream));
}
}  // namespace config::xray
