#include "proto/websocket/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "proto/detail/conn_stream.h"
#include "proto/tls/tls_client.h"

namespace proto::detail {

// The websocket layer ends its closing handshake by tearing down the stream under it: for our
// streams that is closing them (the layers under it close with it).
template <class Handler>
void async_teardown(boost::beast::role_type, ConnStream& s, Handler&& handler) {
  s.conn()->Close();
  auto ex = boost::asio::get_associated_executor(handler, s.get_executor());
  boost::asio::post(ex, [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

inline void teardown(boost::beast::role_type, ConnStream& s, boost::system::error_code& ec) {
  s.conn()->Close();
  ec = {};
}

}  // namespace proto::detail

namespace proto::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using util::Result;
using util::Task;
using Strand = asio::strand<util::Executor>;

// Largest message the packet variant accepts: a UDP datagram.
constexpr std::size_t kMaxPacketMessage = 65535;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

struct WsUrl {
  bool tls = false;
  std::string host;        // for SNI and certificate checks; IPv6 without brackets
  std::string hostHeader;  // "host[:port]", the port only when it is not the default
  std::string target;      // path and query
};

// URLs can carry secrets in their path, so errors never repeat them.
Result<WsUrl> parseUrl(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return util::fail("websocket: invalid url");
  WsUrl out;
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::uint16_t defaultPort;
  if (scheme == "ws") {
    defaultPort = 80;
  } else if (scheme == "wss") {
    out.tls = true;
    defaultPort = 443;
  } else {
    return util::fail("websocket: url scheme must be ws or wss");
  }
  if (!u->has_authority() || u->encoded_host().empty())
    return util::fail("websocket: url has no host");
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  out.host = v6 ? u->host_ipv6_address().to_string() : std::string(u->host());
  std::uint16_t port = defaultPort;
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return util::fail("websocket: invalid port");
    port = u->port_number();
  }
  out.hostHeader = v6 ? "[" + out.host + "]" : out.host;
  if (port != defaultPort) out.hostHeader += ":" + std::to_string(port);
  out.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  return out;
}

// One websocket session. Every operation on the Beast stream runs as a coroutine on `strand`.
struct WsCore {
  WsCore(const util::Executor& ex, std::shared_ptr<net::StreamConn> next,
         std::shared_ptr<net::StreamConn> rawConn, util::Clock& c)
      : strand(asio::make_strand(ex)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(std::move(rawConn)),
        clock(c),
        stream(detail::ConnStream(std::move(next), strand, errors)) {}

  Strand strand;
  std::shared_ptr<detail::StreamErrors> errors;
  std::shared_ptr<net::StreamConn> raw;
  util::Clock& clock;
  ws::stream<detail::ConnStream> stream;

  std::mutex mu;
  bool closing = false;  // the closing handshake has started: no more writes
  bool closed = false;
  std::shared_ptr<util::Timer> grace;

  util::Error error(std::string_view what, boost::system::error_code ec) const {
    if (auto below = errors->last())
      return util::Error::wrap("websocket: " + std::string(what), *below);
    return util::Error("websocket: " + std::string(what) + ": " + ec.message());
  }

  static Task<void> closeOp(std::shared_ptr<WsCore> s) {
    co_await s->stream.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
    std::shared_ptr<util::Timer> grace;
    {
      std::lock_guard lock(s->mu);
      grace = std::move(s->grace);
    }
    if (grace) grace->cancel();
    s->raw->Close();
  }

  // Starts the closing handshake once; the stream under it closes when the handshake ends or
  // after kCloseGrace, whichever comes first.
  static void startClose(const std::shared_ptr<WsCore>& s) {
    {
      std::lock_guard lock(s->mu);
      if (s->closing) return;
      s->closing = true;
      auto raw = s->raw;
      s->grace = s->clock.schedule(kCloseGrace, [raw] { raw->Close(); });
    }
    auto op = closeOp(s);
    asio::co_spawn(s->strand, std::move(op), asio::detached);
  }

  bool canWrite() {
    std::lock_guard lock(mu);
    return !closing && !closed;
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

Task<Result<void>> handshakeOp(std::shared_ptr<WsCore> s, WsUrl url,
                               std::vector<std::pair<std::string, std::string>> headers) {
  s->stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s->stream.binary(true);
  ws::response_type res;
  auto done = co_await s->stream.async_handshake(res, url.hostHeader, url.target,
                                                 asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  if (!ec) co_return Result<void>{};
  if (ec == ws::error::upgrade_declined && res.result_int() != 0) {
    co_return util::fail("websocket: handshake refused with HTTP status " +
                         std::to_string(res.result_int()));
  }
  co_return util::fail(s->error("handshake failed", ec));
}

Task<Result<std::size_t>> readSomeOp(std::shared_ptr<WsCore> s, std::span<std::uint8_t> buf) {
  // Empty messages carry nothing: keep reading until payload, the close, or an error.
  for (;;) {
    auto done = co_await s->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    auto ec = std::get<0>(done);
    auto n = std::get<1>(done);
    if (ec == ws::error::closed) co_return std::size_t{0};
    if (ec) co_return util::fail(s->error("read", ec));
    if (n > 0) co_return n;
  }
}

Task<Result<std::vector<std::uint8_t>>> readMessageOp(std::shared_ptr<WsCore> s) {
  beast::flat_buffer buffer;
  auto done = co_await s->stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  if (ec == ws::error::closed) co_return util::fail(closedError());
  if (ec) co_return util::fail(s->error("read", ec));
  auto data = buffer.data();
  auto p = static_cast<const std::uint8_t*>(data.data());
  co_return std::vector<std::uint8_t>(p, p + data.size());
}

Task<Result<void>> writeOp(std::shared_ptr<WsCore> s, std::span<const std::uint8_t> data) {
  auto done = co_await s->stream.async_write(asio::buffer(data.data(), data.size()),
                                             asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  if (ec) co_return util::fail(s->error("write", ec));
  co_return Result<void>{};
}

class WsStreamConn final : public net::StreamConn {
 public:
  explicit WsStreamConn(std::shared_ptr<WsCore> s) : s_(std::move(s)) {}
  ~WsStreamConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->isClosed()) co_return util::fail(closedError());
    if (buf.empty()) co_return std::size_t{0};
    auto op = readSomeOp(s_, buf);
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (!s_->canWrite()) co_return util::fail(closedError());
    auto op = writeOp(s_, data);
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  }
  Result<void> CloseRead() override {
    if (s_->isClosed()) return util::fail(closedError());
    return {};
  }
  // A websocket has no half-close: the closing handshake is the nearest thing, and the server's
  // close still reaches a pending Read as end of stream.
  Result<void> CloseWrite() override {
    if (s_->isClosed()) return util::fail(closedError());
    WsCore::startClose(s_);
    return {};
  }
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    WsCore::startClose(s_);
  }

 private:
  std::shared_ptr<WsCore> s_;
};

class WsPacketConn final : public net::DatagramConn {
 public:
  explicit WsPacketConn(std::shared_ptr<WsCore> s) : s_(std::move(s)) {
    s_->stream.read_message_max(kMaxPacketMessage);
  }
  ~WsPacketConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->isClosed()) co_return util::fail(closedError());
    auto op = readMessageOp(s_);
    auto msg = co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
    if (!msg) co_return util::fail(msg.error());
    if (msg->size() > buf.size()) co_return util::fail("websocket: datagram larger than buffer");
    std::copy(msg->begin(), msg->end(), buf.begin());
    co_return msg->size();
  }
  Task<Result<std::size_t>> Write(std::span<const std::uint8_t> data) override {
    if (!s_->canWrite()) co_return util::fail(closedError());
    auto op = writeOp(s_, data);
    auto wrote = co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
    if (!wrote) co_return util::fail(wrote.error());
    co_return data.size();
  }
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    WsCore::startClose(s_);
  }

 private:
  std::shared_ptr<WsCore> s_;
};

struct Dialing {
  WsUrl url;
  std::shared_ptr<net::StreamEndpoint> inner;
  util::Clock* clock;
  WebsocketOptions options;
};

// Connects the inner endpoint, TLS for wss, and the opening handshake.
Task<Result<std::shared_ptr<WsCore>>> connectCore(util::Context ctx,
                                                  std::shared_ptr<const Dialing> d) {
  auto connect = d->inner->Connect(ctx);
  auto raw = co_await std::move(connect);
  if (!raw) co_return util::fail(raw.error());
  std::shared_ptr<net::StreamConn> next = *raw;
  if (d->url.tls) {
    auto handshake = tls::tlsClient(ctx, *raw, {d->url.host, d->options.caPem});
    auto secured = co_await std::move(handshake);
    if (!secured) co_return util::fail(util::Error::wrap("websocket", secured.error()));
    next = *secured;
  }
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<WsCore>(ex, next, *raw, *d->clock);
  auto rawConn = *raw;
  auto reg = ctx.onCancel([rawConn](const util::Error&) { rawConn->Close(); });
  auto op = handshakeOp(core, d->url, d->options.headers);
  auto shook = co_await asio::co_spawn(core->strand, std::move(op), asio::use_awaitable);
  reg.reset();
  if (auto err = ctx.err()) {
    next->Close();
    co_return util::fail(*err);
  }
  if (!shook) {
    next->Close();
    co_return util::fail(shook.error());
  }
  co_return core;
}

class WsStreamEndpoint final : public net::StreamEndpoint {
 public:
  WsStreamEndpoint(std::shared_ptr<const Dialing> d, bool closeSafe)
      : d_(std::move(d)), closeSafe_(closeSafe) {}
  Task<Result<std::shared_ptr<net::StreamConn>>> Connect(util::Context ctx) override {
    auto connect = connectCore(std::move(ctx), d_);
    auto core = co_await std::move(connect);
    if (!core) co_return util::fail(core.error());
    auto raw = (*core)->raw;
    auto conn = std::make_shared<WsStreamConn>(std::move(*core));
    if (!closeSafe_) co_return std::shared_ptr<net::StreamConn>(std::move(conn));
    co_return std::shared_ptr<net::StreamConn>(
        std::make_shared<wsCloseSafeConn>(std::move(conn), std::move(raw)));
  }

 private:
  std::shared_ptr<const Dialing> d_;
  bool closeSafe_;
};

class WsPacketEndpoint final : public net::PacketEndpoint {
 public:
  explicit WsPacketEndpoint(std::shared_ptr<const Dialing> d) : d_(std::move(d)) {}
  Task<Result<std::shared_ptr<net::DatagramConn>>> Connect(util::Context ctx) override {
    auto connect = connectCore(std::move(ctx), d_);
    auto core = co_await std::move(connect);
    if (!core) co_return util::fail(core.error());
    co_return std::shared_ptr<net::DatagramConn>(std::make_shared<WsPacketConn>(std::move(*core)));
  }

 private:
  std::shared_ptr<const Dialing> d_;
};

Result<std::shared_ptr<const Dialing>> prepare(std::string_view url,
                                               std::shared_ptr<net::StreamEndpoint> inner,
                                               util::Clock& clock, WebsocketOptions options) {
  if (!inner) return util::fail("websocket: inner endpoint must not be nil");
  auto parsed = parseUrl(url);
  if (!parsed) return util::fail(parsed.error());
  return std::make_shared<const Dialing>(
      Dialing{std::move(*parsed), std::move(inner), &clock, std::move(options)});
}

}  // namespace

Result<std::shared_ptr<net::StreamEndpoint>> newWebsocketStreamEndpoint(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options) {
  auto d = prepare(url, std::move(inner), clock, std::move(options));
  if (!d) return util::fail(d.error());
  return std::make_shared<WsStreamEndpoint>(std::move(*d), false);
}

Result<std::shared_ptr<net::StreamEndpoint>> newWebsocketStreamEndpointCloseSafe(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options) {
  auto d = prepare(url, std::move(inner), clock, std::move(options));
  if (!d) return util::fail(d.error());
  return std::make_shared<WsStreamEndpoint>(std::move(*d), true);
}

Result<std::shared_ptr<net::PacketEndpoint>> newWebsocketPacketEndpoint(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options) {
  auto d = prepare(url, std::move(inner), clock, std::move(options));
  if (!d) return util::fail(d.error());
  return std::make_shared<WsPacketEndpoint>(std::move(*d));
}

// --- wsCloseSafeConn

wsCloseSafeConn::wsCloseSafeConn(std::shared_ptr<net::StreamConn> ws,
                                 std::shared_ptr<net::StreamConn> rawConn)
    : StreamConn(std::move(ws)), raw(std::move(rawConn)) {}

wsCloseSafeConn::~wsCloseSafeConn() {
  Close();
}

Task<Result<std::size_t>> wsCloseSafeConn::Read(std::span<std::uint8_t> buf) {
  {
    std::lock_guard lock(mu);
    if (closed) co_return util::fail(closedError());
    ++inRead;
  }
  auto n = co_await StreamConn->Read(buf);
  std::lock_guard lock(mu);
  --inRead;
  co_return n;
}

Task<Result<void>> wsCloseSafeConn::Write(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu);
    if (closed) co_return util::fail(closedError());
    ++inWrite;
  }
  auto r = co_await StreamConn->Write(data);
  std::lock_guard lock(mu);
  --inWrite;
  co_return r;
}

Result<void> wsCloseSafeConn::CloseRead() {
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    ++inRead;
  }
  auto r = StreamConn->CloseRead();
  std::lock_guard lock(mu);
  --inRead;
  return r;
}

Result<void> wsCloseSafeConn::CloseWrite() {
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    ++inWrite;
  }
  auto r = StreamConn->CloseWrite();
  std::lock_guard lock(mu);
  --inWrite;
  return r;
}

void wsCloseSafeConn::Close() {
  int reading, writing;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    reading = inRead;
    writing = inWrite;
  }
  if (writing > 0) {
    // A closing frame now would wait behind the blocked write or cut into it.
    raw->Close();
  } else if (reading > 0) {
    // The close frame goes out and the reader sees the server's answer; the websocket layer
    // closes `raw` when that handshake ends, or after kCloseGrace.
    (void)StreamConn->CloseWrite();
    StreamConn->Close();
  } else {
    StreamConn->Close();
  }
}

}  // namespace proto::websocket
