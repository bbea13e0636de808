#include "proto/websocket/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>

#include "net/tcp_socket.h"
#include "proto/detail/conn_stream.h"
#include "proto/detail/layer_ops.h"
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

// Largest message the packet variant accepts: a UDP datagram.
constexpr std::size_t kMaxPacketMessage = 65535;
// Masked payload goes out in pieces of this size: with the frame header (at most 14 bytes) the
// first piece still fits in one TLS record, and so does each later one.
constexpr std::size_t kWritePiece = 16 * 1024 - 14;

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

// One websocket session. Every step of an operation on the Beast stream runs on `strand`, the
// strand of the layer under it when that has one.
struct WsCore {
  WsCore(const util::Executor& ex, std::shared_ptr<net::StreamConn> next,
         std::shared_ptr<net::StreamConn> rawConn, util::Clock& c)
      : strand(detail::layerStrand(next, ex)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(std::move(rawConn)),
        clock(c),
        stream(detail::ConnStream(std::move(next), strand, errors)) {
    // One frame per message, sent in pieces: a piece beyond the first goes down without a copy.
    stream.auto_fragment(false);
    stream.write_buffer_bytes(kWritePiece);
  }

  detail::Strand strand;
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

// A read of message payload: empty messages carry nothing, so it goes on until payload, the
// close, or an error. Inside a frame whose rest the layer below already holds (the tail of a TLS
// record), it takes that rest too: one read per frame instead of one per piece Beast asks for.
struct ReadPayloadOp {
  std::shared_ptr<WsCore> s;
  asio::mutable_buffer buf;
  template <class Handler>
  void operator()(Handler handler) const {
    auto core = s;  // the composed operation keeps the session
    auto b = buf;
    asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [core, b, filled = std::size_t{0}, started = false](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (started) {
            filled += n;
            // A failure after payload waits for the next read: the stream stays failed.
            if (ec || (filled > 0 && !restReady(*core, b.size() - filled)))
              return self.complete(filled > 0 ? boost::system::error_code{} : ec, filled);
          }
          started = true;
          core->stream.async_read_some(b + filled, std::move(self));
        },
        handler, core->stream);  // moved from: the token type is the handler's
  }

  // True inside a frame (not between frames, where a header would be read) while the layer
  // below can hand over more of it at once.
  static bool restReady(WsCore& core, std::size_t room) {
    return room > 0 && !core.stream.is_message_done() && core.stream.read_size_hint(1) > 1 &&
           core.stream.next_layer().readable() > 0;
  }
};
struct ReadPayloadEnd {
  std::shared_ptr<WsCore> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (ec == ws::error::closed) return std::size_t{0};
    if (ec) return util::fail(s->error("read", ec));
    return n;
  }
};

struct ReadMessageOp {
  std::shared_ptr<WsCore> s;
  std::shared_ptr<beast::flat_buffer> buffer;
  template <class Handler>
  void operator()(Handler handler) const {
    s->stream.async_read(*buffer, std::move(handler));
  }
};
struct ReadMessageEnd {
  std::shared_ptr<WsCore> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (ec == ws::error::closed) return util::fail(closedError());
    if (ec) return util::fail(s->error("read", ec));
    return n;
  }
};

struct WriteOp {
  std::shared_ptr<WsCore> s;
  asio::const_buffer data;
  template <class Handler>
  void operator()(Handler handler) const {
    s->stream.async_write(data, std::move(handler));
  }
};
struct WriteEnd {
  std::shared_ptr<WsCore> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (ec) return util::fail(s->error("write", ec));
    return n;
  }
};

Task<Result<void>> write(std::shared_ptr<WsCore> s, std::span<const std::uint8_t> data) {
  WriteOp start{s, asio::buffer(data.data(), data.size())};
  WriteEnd finish{s};
  auto op = detail::onStrand(s->strand, start, finish);
  auto wrote = co_await std::move(op);
  if (!wrote) co_return util::fail(wrote.error());
  co_return Result<void>{};
}

// Reads and writes run their Beast operation directly for the caller, a coroutine or the layer
// above, never in a coroutine of their own.
class WsStreamConn final : public net::StreamConn,
                           public detail::AsyncLayer,
                           public net::LayeredConn {
 public:
  explicit WsStreamConn(std::shared_ptr<WsCore> s) : s_(std::move(s)) {}
  ~WsStreamConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->raw; }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->isClosed()) co_return util::fail(closedError());
    if (buf.empty()) co_return std::size_t{0};
    ReadPayloadOp start{s_, asio::buffer(buf.data(), buf.size())};
    ReadPayloadEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    co_return co_await std::move(op);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (!s_->canWrite()) co_return util::fail(closedError());
    auto op = write(s_, data);
    co_return co_await std::move(op);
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

  const detail::Strand& strand() const override { return s_->strand; }
  void asyncReadSome(asio::mutable_buffer buf, detail::LayerHandler h) override {
    if (s_->isClosed()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), ReadPayloadOp{s_, buf}, ReadPayloadEnd{s_});
  }
  void asyncWrite(asio::const_buffer data, detail::LayerHandler h) override {
    if (!s_->canWrite()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), WriteOp{s_, data}, WriteEnd{s_});
  }
  // Beast's buffered bytes are not visible: nothing is promised.
  std::size_t readable() const override { return 0; }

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
    auto buffer = std::make_shared<beast::flat_buffer>();
    ReadMessageOp start{s_, buffer};
    ReadMessageEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    auto n = co_await std::move(op);
    if (!n) co_return util::fail(n.error());
    if (*n > buf.size()) co_return util::fail("websocket: datagram larger than buffer");
    auto data = buffer->data();
    std::memcpy(buf.data(), data.data(), *n);
    co_return *n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::uint8_t> data) override {
    if (!s_->canWrite()) co_return util::fail(closedError());
    auto op = write(s_, data);
    auto wrote = co_await std::move(op);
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
