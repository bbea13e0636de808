#include "core/config/xray/packet_conn.h"

#include <boost/asio/co_spawn.hpp>

#include <cstring>

#include "util/fault.h"

namespace config::xray {

namespace {

const util::Error& errClosed() {
  static const util::Error e("use of closed network connection");
  return e;
}

}  // namespace

struct xrayPacketConn::Token {};

std::shared_ptr<xrayPacketConn> xrayPacketConn::start(std::shared_ptr<xrayConnHost> host,
                                                      std::shared_ptr<engines::xray::Instance> inst,
                                                      std::shared_ptr<const xrayLegPlan> plan,
                                                      std::string forcedLeg,
                                                      std::shared_ptr<xrayUDPSession> udp) {
  auto c = std::make_shared<xrayPacketConn>(Token{}, std::move(host), std::move(inst),
                                            std::move(plan), std::move(udp));
  c->session_->forcedOutbound = std::move(forcedLeg);
  std::weak_ptr<xrayPacketConn> weak = c;
  c->dispatcher_ = c->inst_->NewUDPDispatcher(
      c->ctx_, c->session_,
      [weak](std::span<const std::uint8_t> payload, const net::Destination& from) {
        if (auto s = weak.lock()) s->onResponse(payload, from);
      });
  boost::asio::co_spawn(c->host_->executor(), sendLoop(c), [](std::exception_ptr e) {
    if (e)
      util::FaultLogger::global().report("xray.udp", "recovered panic in a udp send loop",
                                         {{"panic", util::describeException(e)}}, std::string());
  });
  return c;
}

xrayPacketConn::xrayPacketConn(const Token&, std::shared_ptr<xrayConnHost> host,
                               std::shared_ptr<engines::xray::Instance> inst,
                               std::shared_ptr<const xrayLegPlan> plan,
                               std::shared_ptr<xrayUDPSession> udp)
    : host_(std::move(host)),
      inst_(std::move(inst)),
      plan_(std::move(plan)),
      udp_(std::move(udp)),
      ctx_(util::Context::withCancel(util::Context::background())),
      session_(std::make_shared<engines::xray::Session>()) {}

xrayPacketConn::~xrayPacketConn() {
  ctx_.cancel();
  std::lock_guard lock(mu_);
  if (deadlineTimer_) deadlineTimer_->cancel();
  if (udp_ && udp_->timer) udp_->timer->cancel();
}

std::string xrayPacketConn::leg() const {
  std::lock_guard lock(mu_);
  return udp_ ? udp_->leg : session_->forcedOutbound;
}

void xrayPacketConn::wake(std::shared_ptr<util::Signal>& waiter) {
  // Called with mu_ held: the signal only posts the waiter's resumption.
  if (auto w = std::move(waiter)) w->fire();
}

util::Task<util::Result<std::size_t>> xrayPacketConn::WriteTo(std::span<const std::uint8_t> data,
                                                              net::Destination to) {
  if (closed_.load()) co_return util::fail(errClosed());
  if (to.network != net::Network::kUdp && !to.isIp())
    co_return util::fail("xray: invalid udp destination " + to.hostPort());
  if (data.size() > kXrayUDPMaxPayload)
    co_return util::fail("xray: udp payload too large (" + std::to_string(data.size()) + " > " +
                         std::to_string(kXrayUDPMaxPayload) + ")");
  to.network = net::Network::kUdp;
  std::lock_guard lock(mu_);
  // A full queue drops the datagram, as a congested network would; UDP senders expect that.
  if (outQ_.size() >= kXrayUDPQueue) co_return data.size();
  outQ_.push_back({std::move(to), std::vector<std::uint8_t>(data.begin(), data.end())});
  wake(sendWaiter_);
  co_return data.size();
}

util::Task<void> xrayPacketConn::sendLoop(std::shared_ptr<xrayPacketConn> self) {
  for (;;) {
    std::optional<Out> next;
    std::shared_ptr<util::Signal> wait;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_.load()) break;
      if (!self->outQ_.empty()) {
        next = std::move(self->outQ_.front());
        self->outQ_.pop_front();
      } else {
        wait = util::Signal::make(self->host_->executor());
        self->sendWaiter_ = wait;
      }
    }
    if (next) {
      auto sending = self->sendOne(std::move(*next), self->ctx_);
      co_await std::move(sending);
      continue;
    }
    auto waiting = wait->wait();
    co_await std::move(waiting);
  }
  // Closed: what is queued still leaves, within the drain time.
  auto drainCtx = util::Context::withTimeout(util::Context::background(), self->host_->clock(),
                                             kXrayUDPCloseDrain);
  for (;;) {
    std::optional<Out> next;
    {
      std::lock_guard lock(self->mu_);
      if (self->outQ_.empty() || drainCtx.done()) {
        self->outQ_.clear();
        break;
      }
      next = std::move(self->outQ_.front());
      self->outQ_.pop_front();
    }
    auto sending = self->sendOne(std::move(*next), drainCtx);
    co_await std::move(sending);
  }
  drainCtx.cancel();
  self->dispatcher_->RemoveRay();
  self->ctx_.cancel();
}

util::Task<void> xrayPacketConn::sendOne(Out out, util::Context ctx) {
  auto self = shared_from_this();
  auto udp = udp_;
  if (udp && !udp->bound) {
    auto sel = udp->sel;
    auto gating = sel->gate(ctx, true, false);
    auto passed = co_await std::move(gating);
    if (!passed) co_return;  // refused: this datagram is dropped, the next one asks again
    auto picking = inst_->PickRoute(ctx, out.to);
    auto picked = co_await std::move(picking);
    std::string leg = picked ? *picked : std::string();
    bool refuses443 = false;
    if (plan_)
      if (const auto* l = plan_->leg(leg)) refuses443 = l->udp443Refused;
    std::weak_ptr<xrayPacketConn> weak = self;
    auto flow =
        host_->flows()->add(leg, out.to.hostPort(), true, nullptr, [weak](const util::Error&) {
          if (auto s = weak.lock()) s->Close();
        });
    std::lock_guard lock(mu_);
    if (!leg.empty()) session_->forcedOutbound = leg;
    udp->leg = leg;
    udp->flow = std::move(flow);
    udp->dns = udp->evidence && udp->evidence->isDNS(out.to);
    udp->anyTo = udp->dns ? std::string() : xrayUDPEvidence::anyKey(out.to, refuses443);
    udp->bound = true;
  }
  const auto n = static_cast<std::int64_t>(out.payload.size());
  std::shared_ptr<xrayFlow> flow;
  if (udp) {
    std::lock_guard lock(mu_);
    if (++udp->sent == 1) udp->firstSend = host_->clock().now();
    flow = udp->flow;
  }
  if (udp) armEvidence();
  dispatcher_->Dispatch(out.to, std::move(out.payload));
  if (flow) flow->noteTx(n);
}

void xrayPacketConn::armEvidence() {
  std::lock_guard lock(mu_);
  auto& u = *udp_;
  if (!u.evidence || u.leg.empty() || u.gotRx.load() || u.timer) return;
  // A DNS session is judged from its first query; others once they asked twice.
  const bool arm = (u.dns && u.sent >= 1) || (!u.anyTo.empty() && u.sent >= 2);
  if (!arm) return;
  std::weak_ptr<xrayPacketConn> weak = shared_from_this();
  u.timer = host_->clock().schedule(kXrayUDPReplyWait, [weak] {
    if (auto s = weak.lock()) s->evidenceFired();
  });
}

void xrayPacketConn::evidenceFired() {
  auto u = udp_;
  if (!u || u->gotRx.load()) return;
  std::string leg, anyTo;
  util::TimePoint first;
  int sent = 0;
  bool dns = false;
  {
    std::lock_guard lock(mu_);
    leg = u->leg;
    anyTo = u->anyTo;
    first = u->firstSend;
    sent = u->sent;
    dns = u->dns;
  }
  if (dns) {
    u->evidence->dnsSilent(*u->sel, leg, first);
  } else if (!anyTo.empty() && sent >= 2) {
    u->evidence->quiet(*u->sel, leg, anyTo, first, sent);
  }
}

void xrayPacketConn::onResponse(std::span<const std::uint8_t> payload,
                                const net::Destination& from) {
  if (closed_.load()) return;
  if (auto u = udp_) {
    std::shared_ptr<xrayFlow> flow;
    std::string leg;
    {
      std::lock_guard lock(mu_);
      flow = u->flow;
      leg = u->leg;
    }
    if (!u->gotRx.exchange(true) && u->evidence && !leg.empty()) u->evidence->reply(leg);
    if (flow) flow->noteRx(static_cast<std::int64_t>(payload.size()));
  }
  std::lock_guard lock(mu_);
  if (inQ_.size() >= kXrayUDPQueue) return;  // the reader is behind: drop, as a socket would
  inQ_.push_back({std::vector<std::uint8_t>(payload.begin(), payload.end()), from});
  wake(readWaiter_);
}

util::Task<util::Result<net::Datagram>> xrayPacketConn::ReadFrom(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<util::Signal> wait;
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) co_return util::fail(errClosed());
      if (!inQ_.empty()) {
        auto in = std::move(inQ_.front());
        inQ_.pop_front();
        std::size_t n = std::min(buf.size(), in.payload.size());
        std::memcpy(buf.data(), in.payload.data(), n);
        co_return net::Datagram{n, std::move(in.from)};
      }
      if (deadline_ && host_->clock().now() >= *deadline_)
        co_return util::fail(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
      wait = util::Signal::make(host_->executor());
      readWaiter_ = wait;
    }
    auto waiting = wait->wait();
    co_await std::move(waiting);
  }
}

void xrayPacketConn::SetReadDeadline(std::optional<util::TimePoint> when) {
  std::lock_guard lock(mu_);
  deadline_ = when;
  if (deadlineTimer_) deadlineTimer_->cancel();
  deadlineTimer_.reset();
  if (when) {
    std::weak_ptr<xrayPacketConn> weak = shared_from_this();
    auto left = std::max(util::Duration::zero(), *when - host_->clock().now());
    deadlineTimer_ = host_->clock().schedule(left, [weak] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mu_);
        s->wake(s->readWaiter_);
      }
    });
  }
  wake(readWaiter_);
}

void xrayPacketConn::Close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<xrayFlow> flow;
  {
    std::lock_guard lock(mu_);
    if (udp_) {
      flow = std::move(udp_->flow);
      if (udp_->timer) udp_->timer->cancel();
    }
    if (deadlineTimer_) deadlineTimer_->cancel();
    wake(readWaiter_);
    wake(sendWaiter_);
  }
  if (flow) flow->done();
}

util::Task<util::Result<std::shared_ptr<xrayPacketConn>>> xrayListenAs(
    util::Context ctx, std::shared_ptr<xrayConnHost> host, std::string forcedLeg) {
  if (auto e = ctx.err()) co_return util::fail(*e);
  auto view = host->view();
  if (!view.inst) co_return util::fail("xray: transport closed");
  co_return xrayPacketConn::start(host, view.inst, view.plan, std::move(forcedLeg), nullptr);
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> xrayPacketListener::ListenPacket(
    util::Context ctx) {
  if (auto e = ctx.err()) co_return util::fail(*e);
  auto view = host_->view();
  if (!view.inst) co_return util::fail("xray: transport closed");
  std::shared_ptr<xrayUDPSession> udp;
  if (view.sel) {
    udp = std::make_shared<xrayUDPSession>();
    udp->sel = view.sel;
    udp->evidence = evidence_;
  }
  co_return std::shared_ptr<net::PacketConn>(
      xrayPacketConn::start(host_, view.inst, view.plan, std::string(), std::move(udp)));
}

}  // namespace config::xray
