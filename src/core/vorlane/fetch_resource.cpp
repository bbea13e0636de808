#include "core/vorlane/fetch_resource.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "core/config/reconnect/policy_rules.h"
#include "core/useragent/useragent.h"
#include "net/env.h"
#include "net/http_get.h"
#include "net/http_url.h"
#include "net/tcp_dialer.h"
#include "proto/tls/url_stream.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/runtime.h"

namespace vorlane {

namespace {

namespace urls = boost::urls;
using platerrors::PlatformErrorRef;

constexpr std::string_view kRidPrefix = "__rid__:";
constexpr std::string_view kSidLine = "__sid__\n";
// A body larger than this is not a configuration; it is refused rather than held.
constexpr std::size_t kMaxBody = 16u << 20;

// Request id → the context of the fetch running under it.
struct CancelTable {
  std::mutex mu;
  std::map<std::string, std::pair<std::uint64_t, util::Context>, std::less<>> entries;
  std::uint64_t next = 1;
};
CancelTable& cancelTable() {
  static CancelTable t;
  return t;
}

InvokeMethodResult failure(std::string message, std::map<std::string, nlohmann::json> details,
                           std::optional<util::Error> cause = std::nullopt) {
  return {"", platerrors::MakePlatformError(platerrors::FetchConfigFailed, std::move(message),
                                            std::move(details),
                                            cause ? platerrors::ToPlatformError(*cause) : nullptr)};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isUuid(std::string_view s) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at]))) return false;
    }
  }
  return at == s.size();
}

std::vector<std::string> brandSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segs;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    segs.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segs.size() < 2) return {};
  auto first = lower(segs[0]);
  if (first != "mox" && first != "kilto" && first != "quill") return {};
  return segs;
}

// Runs one request of the chain: dial, TLS for https, GET, whole body.
// `headSeen` tells a failure while reading the body from one before any reply.
util::Task<util::Result<net::HttpResponse>> getOnce(util::Context ctx, const FetchNetwork& network,
                                                    const net::HttpUrl& u,
                                                    std::shared_ptr<bool> headSeen) {
  proto::tls::UrlStreamOptions open{
      .caPem = network.caPem, .clock = network.clock, .connectTimeout = network.connectTimeout};
  auto opening = proto::tls::openUrlStream(ctx, network.dialer, u, std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return util::fail(opened.error());
  std::shared_ptr<net::StreamConn> stream = *opened;
  net::HttpGetOptions options;
  options.userAgent = std::string(useragent::kUserAgent);
  options.headers = {{"Product-Code", std::string(useragent::kProductCode)},
                     {"X-Client-Features", "proof"}};
  auto body = std::make_shared<std::string>();
  options.bodySink = [headSeen, body](const net::HttpResponseHead&,
                                      std::span<const char> piece) -> util::Result<void> {
    *headSeen = true;
    if (body->size() + piece.size() > kMaxBody)
      return util::fail("the body is larger than " + std::to_string(kMaxBody) + " bytes");
    body->append(piece.data(), piece.size());
    return {};
  };
  auto get = net::httpGet(ctx, stream, u.hostHeader, u.target, std::move(options));
  auto reply = co_await std::move(get);
  stream->Close();
  if (reply) reply->body = std::move(*body);
  co_return reply;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

FetchRequestText splitFetchRequest(std::string_view text) {
  FetchRequestText r;
  if (text.starts_with(kRidPrefix)) {
    auto nl = text.find('\n');
    if (nl != std::string_view::npos) {
      r.requestId = std::string(text.substr(kRidPrefix.size(), nl - kRidPrefix.size()));
      text.remove_prefix(nl + 1);
    }
  }
  if (text.starts_with(kSidLine)) {
    r.wantSessionId = true;
    text.remove_prefix(kSidLine.size());
  }
  r.url = std::string(text);
  return r;
}

std::optional<std::string> redirectRefusal(const std::vector<std::string>& earlier,
                                           std::string_view next) {
  if (earlier.size() > 4) return "refused: redirect chain too long";
  if (earlier.empty()) return std::nullopt;
  auto first = net::parseHttpUrl(earlier.front());
  auto to = net::parseHttpUrl(next);
  if (!to) return "refused: redirect to another host (the config URL carries the access token)";
  auto nextScheme = [&] {
    auto u = urls::parse_uri(next);
    return u ? lower(std::string(u->scheme())) : std::string();
  }();
  if (!first) return std::nullopt;
  if (first->effectiveHostPort != to->effectiveHostPort) {
    // Only the upgrade of the very same host from http to https may change host:port.
    std::string upgraded = first->effectiveHostPort;
    if (upgraded.ends_with(":80")) upgraded.resize(upgraded.size() - 3);
    upgraded += ":443";
    if (!(!first->tls && to->tls && to->effectiveHostPort == upgraded))
      return "refused: redirect to another host (the config URL carries the access token)";
  }
  if (first->tls && !to->tls)
    return "refused: https -> " + nextScheme +
           " redirect (the config URL carries the access token)";
  return std::nullopt;
}

bool APIEncIsOurAPI(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return false;
  std::string path = u->path();
  if (path == "/ping") return false;
  if (path.starts_with("/app/v1/server/16kb") || path.starts_with("/app/v1/qr/")) return false;
  if (path.starts_with("/app/v1/")) return true;
  auto segs = brandSegments(path);
  if (segs.empty()) return false;
  // A bare-key path: a UUID as its last segment, or anywhere after the brand.
  for (std::size_t i = 1; i < segs.size(); ++i) {
    if (isUuid(segs[i])) return true;
  }
  return segs.size() == 2 && segs[1].size() > 15;
}

FetchNetwork processFetchNetwork() {
  auto env = net::Env::process();
  FetchNetwork n;
  // Keep-alive probes off: every connection carries one request and is closed after it.
  n.dialer = std::make_shared<net::TCPDialer>(env);
  n.clock = env.clock;
  return n;
}

util::Task<InvokeMethodResult> fetchResource(util::Context ctx, FetchNetwork network,
                                             FetchRequestText request) {
  auto first = net::parseHttpUrl(request.url);
  if (!first) co_return failure("failed to create request", {}, first.error());
  const std::map<std::string, nlohmann::json> where{{"url", first->shown}};
  // The envelope that seals requests to our API is not part of this build: such a request is
  // refused rather than sent in the clear.
  if (APIEncIsOurAPI(request.url))
    co_return failure("refused: the request to our API could not be sealed", {});

  auto total = util::Context::withTimeout(ctx, *network.clock, network.totalTimeout);
  struct EndOnExit {
    util::Context c;
    ~EndOnExit() { c.cancel(); }
  } endOnExit{total};

  std::vector<std::string> chain{request.url};
  net::HttpUrl at = *first;
  std::string atText = request.url;
  for (;;) {
    auto headSeen = std::make_shared<bool>(false);
    auto get = getOnce(total, network, at, headSeen);
    auto reply = co_await std::move(get);
    if (!reply) {
      auto cause = reply.error();
      if (auto err = total.err()) cause = util::Error::wrap(cause.text(), *err);
      co_return failure(*headSeen ? "failed to read the body" : "failed to fetch the URL", where,
                        cause);
    }
    const auto& head = reply->head;
    if (isRedirect(head.status)) {
      const std::string* location = head.header("Location");
      if (location == nullptr || location->empty()) {
        co_return failure("non-successful HTTP status",
                          {{"status", head.statusLine()}, {"body", reply->body}});
      }
      auto base = urls::parse_uri(atText);
      auto ref = urls::parse_uri_reference(*location);
      if (!base || !ref) {
        co_return failure("failed to fetch the URL", where,
                          util::Error("the redirect's location is not a valid URL"));
      }
      urls::url next;
      if (auto r = urls::resolve(*base, *ref, next); !r) {
        co_return failure("failed to fetch the URL", where,
                          util::Error("the redirect's location is not a valid URL"));
      }
      std::string nextText(next.buffer());
      if (auto refused = redirectRefusal(chain, nextText)) {
        co_return failure("failed to fetch the URL", where, util::Error(*refused));
      }
      auto parsed = net::parseHttpUrl(nextText);
      if (!parsed) co_return failure("failed to fetch the URL", where, parsed.error());
      chain.push_back(nextText);
      at = *parsed;
      atText = std::move(nextText);
      continue;
    }
    if (head.status > 299) {
      co_return failure("non-successful HTTP status",
                        {{"status", head.statusLine()}, {"body", reply->body}});
    }
    std::string body = std::move(reply->body);
    if (request.wantSessionId) {
      const std::string* sid = head.header("X-Session-Id");
      std::string id = sid ? config::reconnect::ConfigSessionIDOf(*sid) : std::string();
      if (!id.empty()) body = "__sid__:" + id + "\n" + body;
    }
    co_return InvokeMethodResult{std::move(body), nullptr};
  }
}

InvokeMethodResult FetchResourceWith(const FetchNetwork& network, std::string_view input) {
  auto request = splitFetchRequest(input);
  auto ctx = util::Context::withCancel(util::Context::background());
  std::uint64_t token = 0;
  auto& table = cancelTable();
  if (!request.requestId.empty()) {
    std::lock_guard lock(table.mu);
    token = table.next++;
    table.entries.insert_or_assign(request.requestId, std::make_pair(token, ctx));
  }
  struct Unregister {
    CancelTable& table;
    const std::string& id;
    std::uint64_t token;
    util::Context ctx;
    ~Unregister() {
      if (token != 0) {
        std::lock_guard lock(table.mu);
        auto it = table.entries.find(id);
        if (it != table.entries.end() && it->second.first == token) table.entries.erase(it);
      }
      ctx.cancel();
    }
  } unregister{table, request.requestId, token, ctx};

  auto& rt = util::Runtime::global();
  auto fut = boost::asio::co_spawn(rt.executor(), fetchResource(ctx, network, request),
                                   boost::asio::use_future);
  return fut.get();
}

InvokeMethodResult FetchResource(std::string_view input) {
  return FetchResourceWith(processFetchNetwork(), input);
}

InvokeMethodResult CancelFetchResource(std::string_view requestId) {
  std::optional<util::Context> ctx;
  {
    auto& table = cancelTable();
    std::lock_guard lock(table.mu);
    auto it = table.entries.find(requestId);
    if (it != table.entries.end()) ctx = it->second.second;
  }
  if (ctx) ctx->cancel();
  return {"", nullptr};
}

}  // namespace vorlane
