#include "core/config/reconnect/liveness.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "core/config/reconnect/live_transport.h"
#include "core/config/xray/probe_url.h"

namespace config::reconnect {

namespace {

constexpr std::size_t kReplyBuffer = 4096;

// A coroutine takes what it uses as parameters: the function that starts it may go first.
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialLive(
    std::weak_ptr<liveTransport> weak, util::Context ctx, net::Destination dest) {
  auto live = weak.lock();
  if (!live) co_return util::fail("liveness: the live transport is gone");
  auto dialing = live->dialStreamNoSpread(std::move(ctx), std::move(dest));
  co_return co_await std::move(dialing);
}

}  // namespace

LivenessTarget livenessTarget() {
  LivenessTarget t;
  const std::string url = xray::xrayProbeURL();  // the parsed view points into it
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http" || u->host().empty()) return t;
  t.host = std::string(u->host());
  t.port = u->has_port() && u->port_number() != 0 ? u->port_number() : 80;
  return t;
}

std::string livenessRequest(const std::string& host) {
  return "GET /generate_204 HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n";
}

util::Task<bool> probeLiveness(LivenessDialFn dial, util::Clock& clock, util::Context parent) {
  if (!dial) co_return false;
  auto marked = util::Context::withValue(parent, std::string(kLivenessProbeMark), true);
  auto ctx = util::Context::withTimeout(marked, clock, kLivenessProbeTimeout);
  const LivenessTarget target = livenessTarget();
  auto addr = net::Address::parse(target.host);
  if (!addr) co_return false;
  net::Destination dest(*addr, target.port, net::Network::kTcp);
  auto dialing = dial(ctx, dest);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return false;
  std::shared_ptr<net::StreamConn> conn = *dialed;
  struct CloseOnExit {
    std::shared_ptr<net::StreamConn> c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};
  // The time-out ends the connection and with it any read still waiting.
  auto reg = ctx.onCancel([conn](const util::Error&) { conn->Close(); });
  const std::string req = livenessRequest(target.host);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(req.data()),
                                      req.size());
  auto wrote = co_await conn->Write(bytes);
  if (!wrote || ctx.done()) co_return false;
  std::array<std::uint8_t, kReplyBuffer> buf{};
  auto reading = readHTTPStatusLine(*conn, buf);
  auto [got, err] = co_await std::move(reading);
  co_return isHTTPStatusLine(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
}

LivenessDialFn livenessDialOf(std::weak_ptr<liveTransport> t) {
  return [t](util::Context ctx, net::Destination dest) {
    return dialLive(t, std::move(ctx), std::move(dest));
  };
}

util::Task<std::pair<std::size_t, std::optional<util::Error>>> readHTTPStatusLine(
    net::StreamConn& conn, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(buf.subspan(got));
    if (!r) co_return std::pair{got, std::optional<util::Error>(r.error())};
    if (*r == 0) break;
    const auto before = got;
    got += *r;
    if (std::find(buf.begin() + static_cast<std::ptrdiff_t>(before),
                  buf.begin() + static_cast<std::ptrdiff_t>(got),
                  '\n') != buf.begin() + static_cast<std::ptrdiff_t>(got)) {
      break;
    }
  }
  co_return std::pair{got, std::optional<util::Error>()};
}

bool isHTTPStatusLine(std::string_view text) {
  const auto lf = text.find('\n');
  std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf + 1);
  return line.size() > 11 && line.starts_with("HTTP/");
}

util::Task<std::optional<bool>> ProbeLiveTunnel(util::Clock& clock) {
  auto t = liveTransportNow();
  if (!t) co_return std::nullopt;
  LivenessDialFn dial = livenessDialOf(t);
  t.reset();
  auto probing = probeLiveness(std::move(dial), clock);
  co_return co_await std::move(probing);
}

}  // namespace config::reconnect
