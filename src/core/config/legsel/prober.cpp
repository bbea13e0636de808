#include "core/config/legsel/prober.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <any>
#include <array>

#include "core/config/legsel/bulk_probe.h"
#include "core/config/legsel/full_check.h"
#include "core/config/legsel/probe_classify.h"
#include "core/config/legsel/probe_packets.h"
#include "core/config/reconnect/liveness.h"
#include "util/fault.h"

namespace config::legsel {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLightReplyMax = 512;
constexpr int kDNSTries = 2;
constexpr util::Duration kDNSTryWait = 2s;

std::shared_ptr<legProbeTrace> traceOf(const util::Context& ctx) {
  const std::any* v = ctx.value(legProbeTraceKey);
  if (v == nullptr) return nullptr;
  if (auto* t = std::any_cast<std::shared_ptr<legProbeTrace>>(v)) return *t;
  return nullptr;
}

legProbeResult cancelledWith(util::Error e) {
  legProbeResult r;
  r.cancelled = true;
  r.err = std::move(e);
  return r;
}

std::string faultText(const std::exception_ptr& e) {
  return util::describeException(e);
}

}  // namespace

std::string legLightRequest(const std::string& host) {
  return "GET /generate_204 HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n";
}

legProberImpl::legProberImpl(legProbeDeps deps) : deps_(std::move(deps)) {}

legProbeResult legProberImpl::failed(const util::Context& ctx,
                                     std::optional<util::Error> err) const {
  legProbeResult r;
  if (!err) err = util::Error(kProbeNoReply, util::ErrorFlag::kTimeout);
  r.err = err;
  r.notEvidence = deps_.notEvidence && deps_.notEvidence(*err);
  if (legProbeContextCancelled(ctx) || legProbeIsCancellation(*err)) {
    r.cancelled = true;
  } else if (err->hasFlag(util::ErrorFlag::kLocalNetwork) ||
             (deps_.localNetErr && deps_.localNetErr(*err))) {
    r.local = true;
  } else if (!ctx.done() && !legProbeIsTimeout(*err)) {
    r.hard = true;
  }
  return r;
}

legProbeResult legProberImpl::lightFailed(const util::Context& ctx, std::optional<util::Error> err,
                                          util::TimePoint started) const {
  legProbeResult r = failed(ctx, err);
  r.ttfb = deps_.clock->now() - started;
  if (r.isSilence() && !ctx.done() && legProbeIsQUICTimeout(*r.err) &&
      !legProbeIsDeadline(*r.err) && r.ttfb < kLegQUICEarlyTimeout) {
    r.hard = true;
  }
  return r;
}

util::Task<legProbeResult> legProberImpl::probe(util::Context ctx, std::string tag, int kind,
                                                int attempt) {
  if (auto err = ctx.err()) co_return failed(ctx, *err);
  try {
    auto task = run(ctx, std::move(tag), kind, attempt);
    co_return co_await std::move(task);
  } catch (...) {
    auto what = faultText(std::current_exception());
    util::FaultLogger::global().report("legsel.probe", "leg probe", {{"panic", what}},
                                       util::currentStack());
    co_return cancelledWith(util::Error("probe panicked: " + what));
  }
}

util::Task<legProbeResult> legProberImpl::run(util::Context ctx, std::string tag, int kind,
                                              int attempt) {
  if (kind == kProbeUDP) {
    auto t = udp(ctx, std::move(tag));
    co_return co_await std::move(t);
  }
  if (kind == kProbeBulk) {
    auto t = legBulkProbe(*this, ctx, std::move(tag));
    co_return co_await std::move(t);
  }
  auto t = light(ctx, std::move(tag), attempt);
  co_return co_await std::move(t);
}

util::Task<legProbeResult> legProberImpl::light(util::Context ctx, std::string tag, int attempt) {
  util::Clock& clock = *deps_.clock;
  const util::TimePoint started = clock.now();
  if (!deps_.dial) co_return cancelledWith(util::Error("leg prober: no dialer"));
  const auto& hosts = deps_.endpoints.lightHosts;
  const int n = static_cast<int>(hosts.size());
  const std::string& host = hosts[static_cast<std::size_t>((((attempt - 1) % n) + n) % n)];
  auto trace = traceOf(ctx);

  auto addr = net::Address::parse(host);
  if (!addr) co_return lightFailed(ctx, addr.error(), started);
  net::Destination dest(*addr, deps_.endpoints.lightPort, net::Network::kTcp);
  auto dial = deps_.dial;
  auto dialing = dial(ctx, dest, tag);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    if (trace) trace->noteErr(dialed.error());
    co_return lightFailed(ctx, dialed.error(), started);
  }
  std::shared_ptr<net::StreamConn> conn = *dialed;
  if (trace) {
    if (auto stager = std::dynamic_pointer_cast<legConnStager>(conn)) trace->setConn(stager);
  }
  struct CloseOnExit {
    std::shared_ptr<net::StreamConn> c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};
  // The context's end (its deadline included) ends the connection and every read on it.
  auto reg = ctx.onCancel([conn](const util::Error&) { conn->Close(); });

  std::string req = legLightRequest(host);
  std::span<const std::uint8_t> reqBytes(reinterpret_cast<const std::uint8_t*>(req.data()),
                                         req.size());
  auto wrote = co_await conn->Write(reqBytes);
  if (!wrote) {
    if (trace) trace->noteErr(wrote.error());
    co_return lightFailed(ctx, ctx.err() ? *ctx.err() : wrote.error(), started);
  }

  std::array<std::uint8_t, kLightReplyMax> buf{};
  auto reading = reconnect::readHTTPStatusLine(*conn, buf);
  auto [got, readErr] = co_await std::move(reading);
  std::string_view text(reinterpret_cast<const char*>(buf.data()), got);
  if (reconnect::isHTTPStatusLine(text)) {
    legProbeResult r;
    r.ok = true;
    r.ttfb = clock.now() - started;
    r.rx = static_cast<std::int64_t>(got);
    co_return r;
  }
  if (readErr && ctx.err()) readErr = *ctx.err();
  if (readErr && trace) trace->noteErr(*readErr);
  if (got > 0) {
    util::Error e(
        fmt::format("unexpected reply to the probe ({} bytes, no HTTP status line)", got));
    auto r = lightFailed(ctx, e, started);
    r.rx = static_cast<std::int64_t>(got);
    co_return r;
  }
  if (readErr) co_return lightFailed(ctx, *readErr, started);
  co_return lightFailed(ctx, util::Error("the connection was closed before any reply"), started);
}

util::Task<legProbeResult> legProberImpl::udp(util::Context ctx, std::string tag) {
  util::Clock& clock = *deps_.clock;
  const util::TimePoint started = clock.now();
  const bool withFull = deps_.fullSize && deps_.listen && !(deps_.fullOff && deps_.fullOff());
  if (!withFull) {
    auto dns = udpDNS(ctx, tag, started);
    co_return co_await std::move(dns);
  }

  const bool quic = !deps_.quicOK || deps_.quicOK(tag);
  legFullParams params;
  params.clock = deps_.clock;
  params.executor = deps_.executor;
  params.listen = [listen = deps_.listen, tag](util::Context c) { return listen(c, tag); };
  params.stunTarget = deps_.endpoints.stunServer;
  if (quic) params.quicTarget = deps_.endpoints.quicHost;
  auto check = legFullCheck::make(std::move(params));
  auto checkCtx = util::Context::withCancel(ctx);

  // The check runs on its own task; its outcome comes back through `done`.
  struct Handoff {
    std::mutex mu;
    legFullOutcome outcome;
  };
  auto handoff = std::make_shared<Handoff>();
  auto done = util::Signal::make(deps_.executor);
  auto runCheck = [](std::shared_ptr<legFullCheck> c, util::Context cctx,
                     std::shared_ptr<Handoff> h,
                     std::shared_ptr<util::Signal> sig) -> util::Task<void> {
    legFullOutcome o;
    try {
      auto t = c->run(cctx);
      o = co_await std::move(t);
    } catch (...) {
      auto what = util::describeException(std::current_exception());
      util::FaultLogger::global().report("legsel.fullProbe", "full-size probe", {{"panic", what}},
                                         util::currentStack());
      o.err = util::Error("full-size probe panicked: " + what);
    }
    {
      std::lock_guard lk(h->mu);
      h->outcome = std::move(o);
    }
    sig->fire();
  };
  boost::asio::co_spawn(deps_.executor, runCheck(check, checkCtx, handoff, done),
                        boost::asio::detached);

  auto dnsTask = udpDNS(ctx, tag, started);
  legProbeResult dns = co_await std::move(dnsTask);
  if (dns.ok) {
    check->dnsAnswered(dns.ttfb);
  } else {
    checkCtx.cancel();
  }
  co_await done->wait();
  legFullOutcome outcome;
  {
    std::lock_guard lk(handoff->mu);
    outcome = handoff->outcome;
  }
  if (!dns.ok) co_return dns;
  if (auto err = ctx.err()) co_return failed(ctx, *err);
  co_return legFullVerdict(std::move(dns), outcome);
}

util::Task<legProbeResult> legProberImpl::udpDNS(util::Context ctx, std::string tag,
                                                 util::TimePoint started) {
  util::Clock& clock = *deps_.clock;
  if (!deps_.listen) co_return cancelledWith(util::Error("leg prober: no packet listener"));
  auto listen = deps_.listen;
  auto opening = listen(ctx, tag);
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(ctx, opened.error());
  std::shared_ptr<net::PacketConn> conn = *opened;
  struct CloseOnExit {
    std::shared_ptr<net::PacketConn> c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};
  auto reg = ctx.onCancel([conn](const util::Error&) { conn->Close(); });

  const net::UdpEndpoint resolver = deps_.endpoints.dnsResolver;
  std::array<std::uint8_t, 512> buf{};
  for (int attempt = 0; attempt < kDNSTries && !ctx.done(); ++attempt) {
    conn->SetReadDeadline(clock.now() + kDNSTryWait);
    auto sent = co_await conn->WriteTo(kLegProbeDNSQuery, net::Destination::udp(resolver));
    if (!sent) {
      if (ctx.err()) break;
      // A datagram the leg refused to send says more than a silence would.
      co_return failed(ctx, sent.error());
    }
    // Datagrams from anyone but the resolver do not count; bounded so a flood cannot hold us.
    for (int reads = 0; reads < 64; ++reads) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) break;
      const net::Destination& from = got->from;
      if (from.isIp() && from.address.ipAddress() == resolver.address() &&
          from.port == resolver.port()) {
        legProbeResult r;
        r.ok = true;
        r.ttfb = clock.now() - started;
        r.rx = static_cast<std::int64_t>(got->size);
        co_return r;
      }
    }
  }
  if (auto err = ctx.err()) co_return failed(ctx, *err);
  legProbeResult r = failed(ctx, std::nullopt);
  r.noResp = true;
  co_return r;
}

}  // namespace config::legsel
