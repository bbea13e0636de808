#include "core/vorlane/reporter.h"

#include <chrono>

#include "core/configyaml/map_to_any.h"
#include "core/configyaml/type_parser.h"
#include "net/http_get.h"
#include "proto/tls/url_stream.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace vorlane {

namespace {

using configyaml::ConfigNode;

std::int64_t unixNow(util::Clock& clock) {
  return clock.wallNowNs() / 1'000'000'000;
}

util::Result<std::shared_ptr<HTTPReporter>> parseHTTPReporter(const ConfigNode& node,
                                                              const ReporterParseOptions& o) {
  HTTPReporterConfig cfg;
  ConfigNode request;
  auto decoded =
      configyaml::MapToAny(node, {configyaml::nodeField("request", &request),
                                  configyaml::durationTextField("interval", &cfg.interval),
                                  configyaml::boolField("enable_cookies", &cfg.enableCookies)});
  if (decoded) {
    decoded = configyaml::MapToAny(request,
                                   {configyaml::textField("url", &cfg.request.url),
                                    configyaml::textField("method", &cfg.request.method),
                                    configyaml::textListMapField("headers", &cfg.request.headers),
                                    configyaml::textField("body", &cfg.request.body)});
  }
  if (!decoded) return util::fail(util::Error::wrap("invalid config format", decoded.error()));
  auto url = net::parseHttpUrl(cfg.request.url);
  if (!url)
    return util::fail(util::Error::wrap("failed to parse the report collector URL", url.error()));

  std::shared_ptr<CookieJar> jar;
  if (cfg.enableCookies) {
    if (o.cookieFile.empty()) {
      return util::fail(
          util::Error::wrap("cookies filename is required for cookies", util::errUnsupported()));
    }
    auto opened = CookieJar::open(o.cookieFile);
    if (!opened) return util::fail(opened.error());
    jar = *opened;
  }
  util::Duration interval{};
  if (!cfg.interval.empty()) {
    auto d = util::parseDurationText(cfg.interval);
    if (!d) return util::fail(util::Error::wrap("failed to parse interval", d.error()));
    if (*d < HTTPReporter::kMinInterval) return util::fail("interval must be at least 1h");
    interval = *d;
  }
  return std::make_shared<HTTPReporter>(std::move(cfg), std::move(*url), interval, o.dialer, jar,
                                        *o.clock, o.caPem);
}

}  // namespace

HTTPReporter::HTTPReporter(HTTPReporterConfig config, net::HttpUrl url, util::Duration interval,
                           std::shared_ptr<net::StreamDialer> dialer,
                           std::shared_ptr<CookieJar> cookies, util::Clock& clock,
                           std::string caPem)
    : config_(std::move(config)),
      url_(std::move(url)),
      interval_(interval),
      dialer_(std::move(dialer)),
      cookies_(std::move(cookies)),
      clock_(clock),
      caPem_(std::move(caPem)) {}

util::Task<util::Result<void>> HTTPReporter::Report(util::Context ctx) {
  auto self = shared_from_this();
  net::HttpGetOptions options;
  options.method = config_.request.method.empty() ? "POST" : config_.request.method;
  options.body = config_.request.body;
  options.userAgent = std::string("Vorlane (macos; amd64; ") + VL_VERSION + ")";
  for (const auto& [name, values] : config_.request.headers) {
    // The identity and the connection's fate are the reporter's own.
    if (name == "User-Agent" || name == "Connection" || name == "Content-Length") continue;
    for (const auto& v : values) options.headers.emplace_back(name, v);
  }
  if (cookies_) {
    auto cookie = cookies_->header(url_, unixNow(clock_));
    if (!cookie.empty()) options.headers.emplace_back("Cookie", cookie);
  }
  util::log::debug("Sending report", {{"url", url_.shown}});

  auto fail = [](const util::Error& e) {
    return util::Result<void>(util::fail(util::Error::wrap("failed to send report", e)));
  };
  auto opening = proto::tls::openUrlStream(ctx, dialer_, url_, {.caPem = caPem_});
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<net::StreamConn> stream = *opened;
  options.maxBodyBytes = 1u << 20;
  auto send = net::httpGet(ctx, stream, url_.hostHeader, url_.target, std::move(options));
  auto reply = co_await std::move(send);
  stream->Close();
  if (!reply) {
    if (reply.error().text().starts_with("http: invalid"))
      co_return util::fail(util::Error::wrap("failed to create request", reply.error()));
    co_return fail(reply.error());
  }
  if (cookies_) {
    std::vector<std::string> setCookies;
    for (const auto& [name, value] : reply->head.headers) {
      if (name.size() == 10 && ::strncasecmp(name.c_str(), "set-cookie", 10) == 0)
        setCookies.push_back(value);
    }
    if (!setCookies.empty()) cookies_->store(url_, setCookies, unixNow(clock_));
  }
  if (reply->head.status < 200 || reply->head.status > 299) {
    co_return util::fail("report failed with status code " + std::to_string(reply->head.status));
  }
  co_return util::Result<void>{};
}

util::Task<void> HTTPReporter::Run(util::Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    auto report = Report(ctx);
    auto r = co_await std::move(report);
    if (!r && !ctx.done()) util::log::warn("Failed to report", {{"err", r.error()}});
    if (interval_ == util::Duration::zero() || ctx.done()) co_return;
    auto wait = clock_.sleep(ctx, interval_);
    auto slept = co_await std::move(wait);
    if (!slept) co_return;
  }
}

util::Result<std::shared_ptr<HTTPReporter>> parseReporter(const configyaml::ConfigNode& node,
                                                          const ReporterParseOptions& options) {
  using Parser = configyaml::TypeParser<std::shared_ptr<HTTPReporter>>;
  auto parser = Parser::make(
      "Reporter",
      [](const util::Context&, const ConfigNode&) -> util::Result<std::shared_ptr<HTTPReporter>> {
        return util::fail("parser not specified");
      });
  parser->RegisterSubParser("http", [&options](const util::Context&, const ConfigNode& n) {
    return parseHTTPReporter(n, options);
  });
  return parser->Parse(util::Context::background(), node);
}

}  // namespace vorlane
