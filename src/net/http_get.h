// One HTTP/1.1 GET over a stream connection of ours (a proxied one included): the quickest way to
// prove that a transport carries a real request and its reply. No connection reuse: the request
// asks the server to close, and the connection is spent afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/stream.h"

namespace net {

struct HttpResponseHead {
  unsigned status = 0;
  std::string reason;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // "200 OK"
  std::string statusLine() const;
  // The first header of that name (any case), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;  // empty when the body went to a sink
};

// Receives the body in pieces as they arrive, with the response head; an error stops the transfer
// and becomes the result.
using HttpBodySink =
    std::function<util::Result<void>(const HttpResponseHead&, std::span<const char>)>;

struct HttpGetOptions {
  // The request method (an HTTP token); a body, when given, goes with its Content-Length.
  std::string method = "GET";
  std::string body;
  // Sent as "User-Agent" when not empty.
  std::string userAgent;
  // Extra request headers, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds on what a server may make us hold: the status line with all headers, and the body when
  // it is kept in memory (no sink).
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 64u << 20;
  // Null: the body is collected into HttpResponse::body.
  HttpBodySink bodySink;
};

// Sends "<method> target HTTP/1.1" (GET unless the options say otherwise) with the Host header
// `host` ("name" or "name:port") and
// "Connection: close", then reads the response: a body sized by Content-Length, chunked, or ended
// by the server's close. Informational (1xx) responses before the final one are skipped. Ending
// `ctx` closes `conn`, so a server that never answers cannot hold the call; the error then is the
// context's. Host, target and header values with control characters are refused before anything
// is sent.
util::Task<util::Result<HttpResponse>> httpGet(Context ctx, std::shared_ptr<StreamConn> conn,
                                               std::string host, std::string target,
                                               HttpGetOptions options = {});

}  // namespace net
