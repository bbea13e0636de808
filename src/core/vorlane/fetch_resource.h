// The resource fetch the app calls through InvokeMethod ("FetchResource", "CancelFetchResource"):
// one GET of a configuration or service URL over the control plane, with the client's identity,
// bounded in time, cancellable by a request id, and with a redirect policy that never carries the
// URL's access token to another host or down to plain HTTP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vorlane/vorlane.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace vorlane {

struct FetchRequestText {
  std::string requestId;       // empty: cannot be cancelled
  bool wantSessionId = false;  // "__sid__": the server's session id comes back before the body
  std::string url;
};

// "__rid__:" + id + newline, then "__sid__" + newline, each optional, then the URL. A "__rid__:"
// without a newline is not a prefix: the whole text is the URL.
FetchRequestText splitFetchRequest(std::string_view text);

// Applied before each redirect: `earlier` are the URLs of the chain's requests so far, the first
// request first. nullopt allows the redirect; otherwise the refusal text.
std::optional<std::string> redirectRefusal(const std::vector<std::string>& earlier,
                                           std::string_view next);

// Whether a URL belongs to the service's own API (such requests are sealed before they leave).
bool APIEncIsOurAPI(std::string_view url);

// What the fetch dials through: the control plane's own (protected) TCP dialer, its clock and
// limits, and the roots it trusts (empty: the system's).
struct FetchNetwork {
  std::shared_ptr<net::StreamDialer> dialer;
  util::Clock* clock = nullptr;
  util::Duration connectTimeout = std::chrono::seconds(10);
  util::Duration totalTimeout = std::chrono::seconds(20);
  std::string caPem;
};
FetchNetwork processFetchNetwork();

// The fetch itself; ends early when `ctx` ends.
util::Task<InvokeMethodResult> fetchResource(util::Context ctx, FetchNetwork network,
                                             FetchRequestText request);

// The method handlers. FetchResource blocks its caller (a host thread) until the fetch ends.
InvokeMethodResult FetchResource(std::string_view input);
InvokeMethodResult CancelFetchResource(std::string_view requestId);
// The same, over a given network (tests).
InvokeMethodResult FetchResourceWith(const FetchNetwork& network, std::string_view input);

}  // namespace vorlane
