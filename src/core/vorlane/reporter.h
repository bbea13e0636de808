// The optional usage reporter of a client: an HTTP request to the provider's collector, sent
// through the client's own tunnel transport once per session or on a fixed interval, with an
// optional persistent cookie file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/configyaml/config_node.h"
#include "core/vorlane/cookie_jar.h"
#include "net/http_url.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace vorlane {

struct HTTPReporterConfig {
  struct Request {
    std::string url, method, body;
    std::map<std::string, std::vector<std::string>> headers;
  } request;
  std::string interval;
  bool enableCookies = false;
};

class HTTPReporter : public std::enable_shared_from_this<HTTPReporter> {
 public:
  static constexpr auto kMinInterval = std::chrono::hours(1);

  HTTPReporter(HTTPReporterConfig config, net::HttpUrl url, util::Duration interval,
               std::shared_ptr<net::StreamDialer> dialer, std::shared_ptr<CookieJar> cookies,
               util::Clock& clock, std::string caPem = {});

  util::Duration Interval() const { return interval_; }
  const std::shared_ptr<CookieJar>& cookies() const { return cookies_; }

  // Reports at once, then on every interval until `ctx` ends; once when the interval is zero.
  util::Task<void> Run(util::Context ctx);
  // One report; a status outside 200..299 is an error.
  util::Task<util::Result<void>> Report(util::Context ctx);

 private:
  const HTTPReporterConfig config_;
  const net::HttpUrl url_;
  const util::Duration interval_;
  const std::shared_ptr<net::StreamDialer> dialer_;
  const std::shared_ptr<CookieJar> cookies_;
  util::Clock& clock_;
  const std::string caPem_;
};

struct ReporterParseOptions {
  // Report traffic goes through this dialer (the client itself).
  std::shared_ptr<net::StreamDialer> dialer;
  // The cookie file; empty when the client has no data folder.
  std::string cookieFile;
  util::Clock* clock = nullptr;
  std::string caPem;  // empty: the system's roots
};

// The "reporter" node: "$type" "http" or "first-supported" (with "options").
util::Result<std::shared_ptr<HTTPReporter>> parseReporter(const configyaml::ConfigNode& node,
                                                          const ReporterParseOptions& options);

}  // namespace vorlane
