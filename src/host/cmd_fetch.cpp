// `fetch --transport TEXT URL`: one HTTP GET through a transport, without a tunnel. Users check a
// server with it before they start the tunnel, so every way it can fail ends in a clear error, and
// a server that stays silent (what a Shadowsocks server does with a wrong password) runs into the
// timeout instead of holding the command.
#include <CLI/CLI.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/configyaml/config_node.h"
#include "core/platerrors/platerrors.h"
#include "core/useragent/useragent.h"
#include "core/vorlane/client.h"
#include "host/bypass_dns.h"
#include "host/commands.h"
#include "net/http_get.h"
#include "net/http_url.h"
#include "proto/tls/url_stream.h"
#include "util/fault.h"
#include "util/runtime.h"

namespace host {

namespace {

using platerrors::PlatformErrorRef;

// Kept from a non-2xx reply for the error's details; a page of text is enough to tell what it is.
constexpr std::size_t kErrorBodyBytes = 4096;
// How long past the timeout the command waits for the operation to wind down before giving up on
// it (a last guard: the timeout itself ends every step).
constexpr auto kWindDown = std::chrono::seconds(5);

using Target = net::HttpUrl;

util::Result<Target> parseTarget(const std::string& text) {
  auto t = net::parseHttpUrl(text);
  if (!t) return util::fail("fetch: " + t.error().text());
  return t;
}

// The client's configuration from the transport text: a bare access key or a typed transport
// document is the transport; a document with a "transport" key contributes that key only.
util::Result<std::string> clientConfigText(const std::string& transportText) {
  auto doc = configyaml::ParseConfigYAML(transportText);
  if (!doc) return util::fail(doc.error());
  const configyaml::ConfigNode* transport = &*doc;
  if (doc->isMap()) {
    if (const auto* t = doc->find("transport")) transport = t;
  }
  return "{\"transport\":" + configyaml::toJson(*transport) + "}";
}

std::string seconds(double s) {
  std::ostringstream o;
  if (s == std::floor(s)) {
    o << static_cast<long long>(s);
  } else {
    o.precision(3);
    o << s;
  }
  return o.str() + "s";
}

enum class Phase { kConnect, kTls, kResponse, kBody };

struct FetchOutcome {
  PlatformErrorRef error;  // null: a 2xx reply, body printed
};

PlatformErrorRef fetchError(std::string message, const Target& t, const util::Error& cause) {
  return platerrors::MakePlatformError(platerrors::FetchConfigFailed, std::move(message),
                                       {{"url", t.shown}}, platerrors::ToPlatformError(cause));
}

util::Error timeoutCause(Phase phase, double timeout) {
  std::string limit = seconds(timeout);
  switch (phase) {
    case Phase::kConnect:
      return util::Error("fetch: timed out after " + limit + " connecting through the transport",
                         util::ErrorFlag::kTimeout);
    case Phase::kTls:
      return util::Error("fetch: timed out after " + limit + " in the TLS handshake",
                         util::ErrorFlag::kTimeout);
    case Phase::kResponse:
      return util::Error("fetch: timed out after " + limit +
                             ": no response came back through the transport (a Shadowsocks "
                             "server stays silent when the password or cipher is wrong)",
                         util::ErrorFlag::kTimeout);
    case Phase::kBody:
      break;
  }
  return util::Error("fetch: timed out after " + limit + " reading the response",
                     util::ErrorFlag::kTimeout);
}

util::Task<FetchOutcome> fetchTask(std::shared_ptr<vorlane::Client> client, Target t,
                                   util::Context ctx, double timeout) {
  Phase phase = Phase::kConnect;
  auto timedOut = [&](const util::Error& e) {
    return e.is(util::errDeadlineExceeded()) ? timeoutCause(phase, timeout) : e;
  };
  proto::tls::UrlStreamStep step = proto::tls::UrlStreamStep::kDial;
  auto opening = proto::tls::openUrlStream(ctx, client, t, {.step = &step});
  auto opened = co_await std::move(opening);
  if (!opened && step == proto::tls::UrlStreamStep::kDial) {
    co_return FetchOutcome{platerrors::MakePlatformError(
        platerrors::ProxyServerUnreachable, "failed to connect through the transport",
        {{"url", t.shown}}, platerrors::ToPlatformError(timedOut(opened.error())))};
  }
  if (!opened) {
    phase = Phase::kTls;
    co_return FetchOutcome{fetchError("failed to fetch the URL", t, timedOut(opened.error()))};
  }
  std::shared_ptr<net::StreamConn> stream = *opened;
  phase = Phase::kResponse;

  std::string errorBody;
  net::HttpGetOptions options;
  options.userAgent = std::string(useragent::kUserAgent);
  options.bodySink = [&](const net::HttpResponseHead& head,
                         std::span<const char> piece) -> util::Result<void> {
    phase = Phase::kBody;
    if (head.status / 100 == 2) {
      if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
        return util::fail("fetch: cannot write the body to standard output");
    } else if (errorBody.size() < kErrorBodyBytes) {
      errorBody.append(piece.data(), std::min(piece.size(), kErrorBodyBytes - errorBody.size()));
    }
    return {};
  };
  auto get = net::httpGet(ctx, stream, t.hostHeader, t.target, std::move(options));
  auto reply = co_await std::move(get);
  stream->Close();
  if (!reply)
    co_return FetchOutcome{fetchError("failed to fetch the URL", t, timedOut(reply.error()))};
  std::fflush(stdout);
  if (reply->head.status / 100 != 2) {
    co_return FetchOutcome{platerrors::MakePlatformError(
        platerrors::FetchConfigFailed, "non-successful HTTP status",
        {{"url", t.shown}, {"status", reply->head.statusLine()}, {"body", errorBody}})};
  }
  co_return FetchOutcome{nullptr};
}

int printError(const PlatformErrorRef& err) {
  auto text = platerrors::MarshalJSONString(err);
  std::fflush(stdout);
  std::cerr << text.value_or(R"({"code":"ERR_INTERNAL_ERROR","message":"cannot encode the error"})")
            << "\n";
  return 1;
}

int fetchCommand(const std::string& transportText, const std::string& url, double timeout,
                 const std::string& bypassDns, const platform::HostRoutingOptions& routing) {
  if (auto r = installBypassResolver(bypassDns, routing); !r) {
    return printError(platerrors::MakePlatformError(platerrors::InvalidConfig,
                                                    "invalid DNS servers", {},
                                                    platerrors::ToPlatformError(r.error())));
  }
  auto target = parseTarget(url);
  if (!target) {
    return printError(platerrors::MakePlatformError(platerrors::FetchConfigFailed,
                                                    "failed to create request", {},
                                                    platerrors::ToPlatformError(target.error())));
  }
  auto configText = clientConfigText(transportText);
  if (!configText) {
    return printError(
        platerrors::MakePlatformError(platerrors::InvalidConfig, "config is not valid YAML", {},
                                      platerrors::ToPlatformError(configText.error())));
  }
  auto built = vorlane::ClientConfig{}.New("", *configText);
  if (!built.Client) return printError(built.Error);

  auto& rt = util::Runtime::global();
  auto limit = std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(timeout));
  auto ctx = util::Context::withTimeout(util::Context::background(), rt.clock(), limit);

  // The operation runs on this thread, so the body goes to standard output from here and never
  // from a pool thread; the transport's sockets stay on the pool.
  boost::asio::io_context io;
  // Pool threads post completions into `io` and wake it only after queueing them, so a wake-up can
  // still be under way when the task is over: the pool stops before `io` goes, however this
  // returns (the fetch is the command's last use of it).
  struct StopPool {
    ~StopPool() { util::Runtime::stopGlobal(); }
  } stopPool;
  // Steps that complete on the pool may leave this io_context without work of its own meanwhile:
  // the guard keeps it running until the task is over.
  auto work = boost::asio::make_work_guard(io);
  std::optional<FetchOutcome> outcome;
  std::exception_ptr fault;
  auto task = fetchTask(built.Client, *target, ctx, timeout);
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, FetchOutcome o) {
    fault = e;
    if (!e) outcome = std::move(o);
    work.reset();
    io.stop();
  });
  io.run_for(limit + kWindDown);
  if (!outcome && !fault) {
    // Every step ends with the context, so this is a fault of ours; leave without waiting on it.
    printError(platerrors::MakePlatformError(
        platerrors::FetchConfigFailed, "failed to fetch the URL", {{"url", target->shown}},
        platerrors::ToPlatformError(timeoutCause(Phase::kBody, timeout))));
    std::cerr.flush();
    std::_Exit(1);
  }
  ctx.cancel();
  if (fault) {
    return printError(platerrors::NewPlatformError(
        platerrors::InternalError, "fetch failed: " + util::describeException(fault)));
  }
  if (outcome->error) return printError(outcome->error);
  return 0;
}

}  // namespace

CommandAction addFetchCommand(CLI::App& app) {
  struct Args {
    std::string transport, url;
    double timeout = 30;
    std::string bypassDns;
    // Where a running tunnel keeps the original resolv.conf, so names bypass its DNS too.
    platform::HostRoutingOptions routing;
  };
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "fetch", "GET a URL through a transport and print the body (exit status 0 only for 2xx)");
  cmd->add_option("--transport", args->transport,
                  "transport text: an access key or a transport document (YAML or JSON)")
      ->required();
  cmd->add_option("--timeout", args->timeout, "seconds for the whole operation")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  addBypassDnsOption(*cmd, args->bypassDns);
  cmd->add_option("--state-dir", args->routing.stateDir,
                  "the state folder of a running tunnel (its saved resolv.conf)")
      ->capture_default_str();
  cmd->add_option("URL", args->url, "http:// or https:// URL")->required();
  return {cmd, [args] {
            return fetchCommand(args->transport, args->url, args->timeout, args->bypassDns,
                                args->routing);
          }};
}

}  // namespace host
