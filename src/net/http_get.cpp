/*
 * Sends one HTTP/1.1 request over a connection it is handed and reads the final response. The
 * request is checked and built in full before a byte is written; then a loop feeds received bytes
 * to an incremental parser and passes decoded body pieces to the caller's sink or to a size-capped
 * string. Bytes not yet parsed carry over between passes, and from an informational response to
 * the one after it. The end of the context closes the connection, which is what wakes a stalled
 * read or write.
 */
#include "net/http_get.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace net {

namespace http = boost::beast::http;

std::string HttpResponseHead::statusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

// The first match wins when a header is repeated, and null means there is none. The pointer leads
// into this head's own list, so it is valid only while that list stays unchanged.
const std::string* HttpResponseHead::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  };
  for (const auto& [n, v] : headers) {
    if (same(n, name)) return &v;
  }
  return nullptr;
}

namespace {

// Header injection guard: request parts come from URLs and command lines.
bool safeText(std::string_view s, bool allowSpace) {
  for (unsigned char c : s) {
    // A CR or LF inside a value would end its line early and turn the rest into extra headers.
    // Bytes from 0x80 up are accepted.
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ' ' && !allowSpace) return false;
  }
  return true;
}

util::Result<std::string> requestText(const std::string& host, const std::string& target,
                                      const HttpGetOptions& o) {
  if (host.empty() || !safeText(host, false)) return util::fail("http: invalid host header value");
  if (target.empty() || !safeText(target, false)) return util::fail("http: invalid request target");
  if (o.method.empty() || !std::all_of(o.method.begin(), o.method.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
      }))
    return util::fail("http: invalid request method");
  std::string req = o.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  auto add = [&](const std::string& name, const std::string& value) -> util::Result<void> {
    if (name.empty() || !safeText(name, false) || name.find(':') != std::string::npos ||
        !safeText(value, true))
      return util::fail("http: invalid request header");
    req += name + ": " + value + "\r\n";
    return {};
  };
  if (!o.userAgent.empty()) {
    if (auto r = add("User-Agent", o.userAgent); !r) return util::fail(r.error());
  }
  for (const auto& [name, value] : o.headers) {
    if (auto r = add(name, value); !r) return util::fail(r.error());
  }
  // A GET or HEAD without a body announces no length, while an empty POST sends "Content-Length:
  // 0", so the server does not wait for a body.
  if (!o.body.empty() || (o.method != "GET" && o.method != "HEAD"))
    req += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  req += "Accept: */*\r\nConnection: close\r\n\r\n";
  req += o.body;
  return req;
}

// Copies the strings out, so the head outlasts the parser it came from.
HttpResponseHead headOf(const http::response_parser<http::buffer_body>& p) {
  HttpResponseHead h;
  const auto& msg = p.get();
  h.status = msg.result_int();
  h.reason = std::string(msg.reason());
  for (const auto& f : msg) h.headers.emplace_back(f.name_string(), f.value());
  return h;
}

// More informational responses than this before the final one is not a server worth waiting for.
constexpr int kMaxInformational = 8;

}  // namespace

util::Task<util::Result<HttpResponse>> httpGet(Context ctx, std::shared_ptr<StreamConn> conn,
                                               std::string host, std::string target,
                                               HttpGetOptions options) {
  auto req = requestText(host, target, options);
  if (!req) co_return util::fail(req.error());
  // A silent server would hold the read forever: the context's end closes the connection, which
  // ends any read or write in progress.
  auto onEnd = ctx.onCancel([conn](const util::Error&) { conn->Close(); });
  // Once the context has ended, a failed read or write is only a consequence of the close, so the
  // context's error is reported in its place.
  auto failed = [&](util::Error e) -> util::Error {
    if (auto err = ctx.err()) return *err;
    return e;
  };

  std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(req->data()),
                                    req->size());
  auto wrote = co_await conn->Write(out);
  if (!wrote) co_return util::fail(failed(util::Error::wrap("http: send request", wrote.error())));

  using Parser = http::response_parser<http::buffer_body>;
  std::optional<Parser> parser;
  // One parser handles one message, so each informational response is followed by a new parser
  // with the same settings.
  auto fresh = [&] {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser->body_limit(boost::none);  // bounded below, where the body is kept
    // Lets one put go on from the header into body bytes that arrived with it.
    parser->eager(true);
    if (options.method == "HEAD") parser->skip(true);  // no body follows, whatever it announces
  };
  fresh();

  HttpResponse response;
  bool haveHead = false;
  int informational = 0;
  std::string in;  // received, not yet parsed
  std::vector<char> bodyBuf(64 * 1024);
  std::vector<std::uint8_t> readBuf(16 * 1024);
  bool eof = false;

  // The head is taken at the first body piece, when the header is known to be complete. The size
  // cap holds only without a sink: with a cap of 10 and 8 bytes kept, a piece of 3 fails before it
  // is appended.
  auto deliver = [&](std::span<const char> piece) -> util::Result<void> {
    if (!haveHead) {
      response.head = headOf(*parser);
      haveHead = true;
    }
    if (options.bodySink) return options.bodySink(response.head, piece);
    if (response.body.size() + piece.size() > options.maxBodyBytes)
      return util::fail("http: response body larger than " + std::to_string(options.maxBodyBytes) +
                        " bytes");
    response.body.append(piece.data(), piece.size());
    return {};
  };

  for (;;) {
    bool needInput = in.empty();
    if (!in.empty()) {
      // The parser writes the body into memory lent to it and lowers size by what it wrote, so the
      // buffer is reset before each put. With 65536 bytes lent and 65036 left over, 500 were
      // produced.
      auto& body = parser->get().body();
      body.data = bodyBuf.data();
      body.size = bodyBuf.size();
      body.more = true;
      boost::beast::error_code ec;
      std::size_t used = parser->put(boost::asio::buffer(in), ec);
      in.erase(0, used);
      std::size_t produced = bodyBuf.size() - parser->get().body().size;
      if (produced > 0) {
        auto d = deliver(std::span<const char>(bodyBuf.data(), produced));
        if (!d) co_return util::fail(d.error());
      }
      // An incomplete header stays in the input until a read adds to it. A full body buffer is no
      // error: its bytes were delivered above, and the next pass goes on with the remaining input
      // without reading.
      if (ec == http::error::need_more) {
        needInput = true;
      } else if (ec && ec != http::error::need_buffer) {
        co_return util::fail(util::Error("http: malformed response: " + ec.message()));
      } else if (used == 0 && produced == 0 && !parser->is_done()) {
        needInput = true;  // nothing moved: only more input can help
      }
    }
    if (parser->is_done()) {
      unsigned status = parser->get().result_int();
      // A 100 or 103 is dropped and the final response awaited, but 101 counts as final. Eight are
      // tolerated and the ninth fails.
      if (status / 100 == 1 && status != 101) {
        if (++informational > kMaxInformational)
          co_return util::fail("http: too many informational responses");
        fresh();
        continue;
      }
      break;
    }
    if (!needInput) continue;
    if (eof) {
      // Beast takes an end of stream before any byte for a complete message: it is none.
      if (!parser->got_some())
        co_return util::fail(
            failed(util::Error("http: the connection closed before the response ended")));
      boost::beast::error_code ec;
      // A body without an announced length ends with the connection, so this completes it; one cut
      // short of its Content-Length gets an error.
      parser->put_eof(ec);
      if (ec || !parser->is_done())
        co_return util::fail(
            failed(util::Error("http: the connection closed before the response ended")));
      continue;
    }
    auto n = co_await conn->Read(readBuf);
    if (!n) co_return util::fail(failed(util::Error::wrap("http: read response", n.error())));
    // A read of zero bytes is the end of the stream; the next pass decides whether the response
    // was complete.
    if (*n == 0) {
      eof = true;
    } else {
      in.append(reinterpret_cast<const char*>(readBuf.data()), *n);
    }
  }
  // With no body piece, as after HEAD or a 204, deliver never ran, so the head is still to be
  // taken and a sink was not called.
  if (!haveHead) response.head = headOf(*parser);
  co_return response;
}

}  // namespace net
