#include "core/config/legsel/bulk_probe.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <any>
#include <cctype>

#include "core/config/legsel/probe_packets.h"
#include "net/http_url.h"
#include "proto/tls/tls_client.h"
#include "util/duration_text.h"
#include "util/fault.h"

namespace config::legsel {

namespace {

using namespace std::chrono_literals;

constexpr util::Duration kTick = 100ms;
constexpr util::Duration kLimit = 8s;
constexpr util::Duration kStallFor = 4s;
constexpr util::Duration kPhaseQuiet = 3s;
constexpr util::Duration kPhaseLimit = 5s;
constexpr util::Duration kEarlySilence = 5s;

std::int64_t stamp(const util::Clock& clock) {
  // 0 means "not yet" in the counters, so a stamp is never 0.
  return std::max<std::int64_t>(1, clock.now().time_since_epoch().count());
}

util::TimePoint fromStamp(std::int64_t ns) {
  return util::TimePoint(util::Duration(ns));
}

// Durations in the words of the log: rounded to a tenth of a second.
std::string shortDur(util::Duration d) {
  auto tenths = std::chrono::round<std::chrono::milliseconds>(d).count() / 100;
  return util::formatDurationText(
      std::chrono::milliseconds(std::max<std::int64_t>(0, tenths) * 100));
}

// Above TLS: notes when the request was written, the response's first byte and the end of its
// headers (the first empty line).
class TraceConn final : public net::StreamConn {
 public:
  TraceConn(std::shared_ptr<net::StreamConn> inner, std::shared_ptr<legBulkCounters> c,
            util::Clock& clock)
      : inner_(std::move(inner)), c_(std::move(c)), clock_(clock) {}
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r && *r > 0) {
      if (c_->firstByte.load() == 0) c_->firstByte.store(stamp(clock_));
      for (std::size_t i = 0; i < *r && !c_->headersDone.load(); ++i) {
        tail_ = (tail_ << 8) | buf[i];
        if ((tail_ & 0xFFFFFFFF) == 0x0D0A0D0A) c_->headersDone.store(true);
      }
    }
    co_return r;
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto r = co_await inner_->Write(data);
    if (r && c_->written.load() == 0) c_->written.store(stamp(clock_));
    co_return r;
  }
  util::Result<void> CloseRead() override { return inner_->CloseRead(); }
  util::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<net::StreamConn> inner_;
  std::shared_ptr<legBulkCounters> c_;
  util::Clock& clock_;
  std::uint64_t tail_ = 0;
};

struct Exchange {
  std::mutex mu;
  bool done = false;
  std::optional<util::Error> err;
  unsigned status = 0;
  std::atomic<bool> connected{false};
};

struct ExchangeArgs {
  legProbeDeps::DialFn dial;
  std::string tag;
  net::HttpUrl url;
  std::string caPem;
  std::string productCode;
  std::string userAgent;
  util::Clock* clock = nullptr;
};

// Dials through the leg, runs TLS with the usual checks and the GET; the response's status.
util::Task<util::Result<unsigned>> fetch(ExchangeArgs a, util::Context ctx,
                                         std::shared_ptr<legBulkCounters> counters,
                                         std::shared_ptr<Exchange> x) {
  auto dest = net::Address::parse(a.url.dialHost);
  if (!dest) co_return util::fail(dest.error());
  net::Destination to(*dest, a.url.port, net::Network::kTcp);
  auto dialing = a.dial(ctx, to, a.tag);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return util::fail(dialed.error());
  x->connected.store(true);
  std::shared_ptr<net::StreamConn> stream =
      std::make_shared<legCountConn>(*dialed, counters, *a.clock);
  if (a.url.tls) {
    proto::tls::TlsOptions tls;
    tls.serverName = a.url.dialHost;
    tls.caPem = a.caPem;
    tls.alpn = {"http/1.1"};
    auto handshake = proto::tls::tlsClient(ctx, stream, std::move(tls));
    auto secured = co_await std::move(handshake);
    if (!secured) {
      stream->Close();
      co_return util::fail(secured.error());
    }
    stream = *secured;
  }
  counters->tlsDone.store(true);
  auto traced = std::make_shared<TraceConn>(stream, counters, *a.clock);
  net::HttpGetOptions opts;
  opts.headers.emplace_back("Accept-Encoding", "identity");
  if (!a.productCode.empty()) opts.headers.emplace_back("Product-Code", a.productCode);
  opts.userAgent = a.userAgent;
  opts.bodySink = legBodyCount(counters).sink();
  auto get = net::httpGet(ctx, traced, a.url.hostHeader, a.url.target, std::move(opts));
  auto resp = co_await std::move(get);
  traced->Close();
  if (!resp) co_return util::fail(resp.error());
  co_return resp->head.status;
}

util::Task<void> exchange(ExchangeArgs a, util::Context ctx,
                          std::shared_ptr<legBulkCounters> counters, std::shared_ptr<Exchange> x,
                          std::shared_ptr<util::Signal> doneSig) {
  util::Result<unsigned> got = 0u;
  try {
    auto steps = fetch(std::move(a), ctx, counters, x);
    got = co_await std::move(steps);
  } catch (...) {
    auto what = util::describeException(std::current_exception());
    util::FaultLogger::global().report("legsel.bulkProbe", "bulk probe", {{"panic", what}},
                                       util::currentStack());
    // A fault is no evidence about the leg: the probe ends as cancelled.
    got = util::fail(util::Error("bulk probe panicked: " + what, util::ErrorFlag::kCanceled));
  }
  {
    std::lock_guard lk(x->mu);
    x->done = true;
    if (got) {
      x->status = *got;
    } else {
      x->err = got.error();
    }
  }
  doneSig->fire();
}

legProbeResult inconclusive(std::string text) {
  legProbeResult r;
  r.inconclusive = true;
  r.err = util::Error(std::move(text));
  return r;
}

util::Error redactErr(const util::Error& e, const std::string& host) {
  std::string text = e.text();
  std::string clean = legRedactHost(text, host);
  if (clean == text) return e;
  auto flags = util::ErrorFlag::kNone;
  for (auto f : {util::ErrorFlag::kTimeout, util::ErrorFlag::kCanceled,
                 util::ErrorFlag::kLocalNetwork, util::ErrorFlag::kResetsFlow}) {
    if (e.hasFlag(f)) flags = flags | f;
  }
  return util::Error(std::move(clean), flags);
}

legBulkView viewOf(util::TimePoint now, util::TimePoint start, const legBulkCounters& c,
                   Exchange& x, bool tls, bool early) {
  legBulkView v;
  v.elapsed = now - start;
  v.rx = c.rx.load();
  v.body = c.body.load();
  const std::int64_t last = c.lastRead.load(), written = c.written.load();
  v.idle = now - (last ? fromStamp(last) : start);
  if (written) v.sinceWritten = now - fromStamp(written);
  v.begun = c.firstByte.load() != 0;
  v.headersDone = c.headersDone.load();
  v.tls = tls;
  v.connected = x.connected.load();
  v.tlsDone = c.tlsDone.load();
  v.early = early;
  std::lock_guard lk(x.mu);
  v.finished = x.done;
  v.err = x.err;
  v.status = x.status;
  return v;
}

}  // namespace

legCountConn::legCountConn(std::shared_ptr<net::StreamConn> inner,
                           std::shared_ptr<legBulkCounters> counters, util::Clock& clock)
    : inner_(std::move(inner)), counters_(std::move(counters)), clock_(clock) {}

util::Task<util::Result<std::size_t>> legCountConn::Read(std::span<std::uint8_t> buf) {
  auto r = co_await inner_->Read(buf);
  if (r && *r > 0) {
    counters_->rx.fetch_add(static_cast<std::int64_t>(*r));
    counters_->lastRead.store(stamp(clock_));
  }
  co_return r;
}

util::Task<util::Result<void>> legCountConn::Write(std::span<const std::uint8_t> data) {
  co_return co_await inner_->Write(data);
}

net::HttpBodySink legBodyCount::sink() const {
  return [c = counters_, next = next_](const net::HttpResponseHead& head,
                                       std::span<const char> piece) -> util::Result<void> {
    c->body.fetch_add(static_cast<std::int64_t>(piece.size()));
    if (next) return next(head, piece);
    return {};
  };
}

bool legServiceHostUsable(std::string_view host) {
  if (host.empty() || host.size() >= 256) return false;
  auto colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || name.find('.') == std::string_view::npos) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string legBulkURL(bool bulkOn, const std::string& serviceHost) {
  if (!bulkOn) return {};
  std::string host = serviceHost;
  // Trimmed and lower-cased as every service host is compared.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  host.erase(host.begin(), std::find_if(host.begin(), host.end(), notSpace));
  host.erase(std::find_if(host.rbegin(), host.rend(), notSpace).base(), host.end());
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!legServiceHostUsable(host)) return {};
  std::array<std::uint8_t, 8> r{};
  legProbeRandom(r);
  std::uint64_t id = 0;
  for (auto b : r) id = (id << 8) | b;
  id &= 0x7FFFFFFFFFFFFFFFull;
  return fmt::format("https://{}/app/v1/server/16kb?id={}&raw=1&n={}", host, id, kLegBulkPassBody);
}

std::string legRedactHost(std::string text, const std::string& host) {
  if (host.empty()) return text;
  for (std::size_t at = text.find(host); at != std::string::npos; at = text.find(host, at + 6)) {
    text.replace(at, host.size(), "<host>");
  }
  return text;
}

std::optional<legProbeResult> legBulkJudge(const legBulkView& v) {
  auto failure = [&](std::string text) {
    legProbeResult r;
    r.err = util::Error(std::move(text));
    return r;
  };
  if (v.rx >= kLegBulkPassWire && v.body >= kLegBulkPassBody) {
    legProbeResult r;
    r.ok = true;
    return r;
  }
  if (v.finished) {
    if (v.err) return failure(v.err->text());
    if (v.status < 200 || v.status > 299) return inconclusive(fmt::format("HTTP {}", v.status));
    return inconclusive(
        fmt::format("a short complete body ({} B; {} B on the wire)", v.body, v.rx));
  }
  if (v.begun && v.rx >= kLegBulkStallFrom && v.body < kLegBulkPassBody && v.idle >= kStallFor) {
    auto r = failure(fmt::format("stalled after {} B ({} B of the body)", v.rx, v.body));
    r.frozen = true;
    return r;
  }
  if (v.early && v.rx == 0 && v.elapsed >= kEarlySilence) {
    auto r =
        inconclusive(fmt::format("nothing came back through the leg in {}", shortDur(v.elapsed)));
    r.silent = true;
    return r;
  }
  if (v.tls && v.connected && !v.tlsDone) {
    if (v.elapsed >= kPhaseLimit) {
      return failure(fmt::format("the TLS handshake stopped after {} B at the {} deadline", v.rx,
                                 shortDur(kPhaseLimit)));
    }
    if (v.rx > 0 && v.idle >= kPhaseQuiet) {
      return failure(fmt::format("the TLS handshake stopped after {} B", v.rx));
    }
  }
  if (v.sinceWritten && !v.begun && *v.sinceWritten >= kPhaseQuiet) {
    auto r = failure(fmt::format("no answer to the request in {} ({} B so far)",
                                 shortDur(*v.sinceWritten), v.rx));
    r.noResp = true;
    return r;
  }
  if (v.begun && !v.headersDone && v.idle >= kPhaseQuiet) {
    return failure(
        fmt::format("the response stopped inside its headers after {} B (nothing for {})", v.rx,
                    shortDur(v.idle)));
  }
  if (v.elapsed >= kLimit) {
    const bool written = v.sinceWritten.has_value();
    std::string phase = !written        ? "request not written"
                        : !v.begun      ? "request written"
                        : v.headersDone ? "request written, response begun"
                                        : "request written, response begun, headers incomplete";
    auto r = inconclusive(fmt::format("no verdict in {} ({} B so far, nothing for {}, {})",
                                      shortDur(v.elapsed), v.rx, shortDur(v.idle), phase));
    r.silent = !written && v.rx == 0;
    r.noResp = !v.begun;
    return r;
  }
  return std::nullopt;
}

util::Task<legProbeResult> legBulkProbe(const legProberImpl& prober, util::Context ctx,
                                        std::string tag) {
  const legProbeDeps& deps = prober.deps();
  util::Clock& clock = *deps.clock;
  const util::TimePoint start = clock.now();
  std::string urlText = deps.bulkURL ? deps.bulkURL() : std::string();
  if (urlText.empty() || !deps.dial) co_return inconclusive("bulk probe is off");
  auto url = net::parseHttpUrl(urlText);
  if (!url) co_return inconclusive("bulk probe URL: " + url.error().text());
  const std::string host = url->dialHost;
  bool early = false;
  if (const std::any* v = ctx.value(legBulkEarlyKey)) {
    if (const bool* b = std::any_cast<bool>(v)) early = *b;
  }

  auto counters = std::make_shared<legBulkCounters>();
  auto x = std::make_shared<Exchange>();
  auto doneSig = util::Signal::make(deps.executor);
  auto xctx = util::Context::withCancel(ctx);
  ExchangeArgs args{deps.dial,
                    tag,
                    *url,
                    deps.caPem,
                    deps.productCode ? deps.productCode() : std::string(),
                    deps.userAgent ? deps.userAgent() : std::string(),
                    deps.clock};
  boost::asio::co_spawn(deps.executor, exchange(std::move(args), xctx, counters, x, doneSig),
                        boost::asio::detached);
  // Whatever the verdict, the exchange ends with the probe: its context closes the connection.
  struct EndExchange {
    util::Context c;
    ~EndExchange() { c.cancel(); }
  } endExchange{xctx};

  std::optional<legProbeResult> verdict;
  for (int ticks = 0; ticks < 1000 && !verdict; ++ticks) {
    auto slept = co_await clock.sleep(ctx, kTick);
    if (!slept) {
      verdict = prober.failed(ctx, slept.error());
      break;
    }
    legBulkView v = viewOf(clock.now(), start, *counters, *x, url->tls, early);
    const bool passed = v.rx >= kLegBulkPassWire && v.body >= kLegBulkPassBody;
    if (v.finished && v.err && !passed) {
      verdict = prober.failed(ctx, *v.err);
    } else {
      verdict = legBulkJudge(v);
    }
  }
  legProbeResult r = verdict ? std::move(*verdict) : inconclusive("bulk probe: no verdict");
  r.rx = counters->rx.load();
  r.body = counters->body.load();
  if (auto fb = counters->firstByte.load()) r.ttfb = fromStamp(fb) - start;
  if (r.err) r.err = redactErr(*r.err, host);
  co_return r;
}

}  // namespace config::legsel
