#include "proto/tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_socket.h"
#include "proto/detail/conn_stream.h"
#include "proto/detail/layer_ops.h"
#include "proto/tls/client_hello_raw.h"
#include "proto/tls/fingerprint.h"
#include "proto/tls/pins.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace proto::tls {

namespace {

using util::Result;
using util::Task;

util::Error tlsError(std::string_view what, boost::system::error_code ec,
                     const detail::StreamErrors& errors) {
  // A failure of the stream below says more than the TLS layer's view of it.
  if (auto below = errors.last()) return util::Error::wrap("tls: " + std::string(what), *below);
  if (ec == asio::error::eof) return util::Error("tls: " + std::string(what) + ": EOF");
  return util::Error("tls: " + std::string(what) + ": " + ec.message());
}

// Tells the handshake's prober when the first flight, the ClientHello, has been written below.
// On the strand only.
struct HelloWatch {
  std::shared_ptr<HandshakeProgress> progress;
  std::function<void(const std::shared_ptr<net::StreamConn>&, HandshakeProgress&)> hook;
  std::shared_ptr<net::StreamConn> raw;
  bool done = false;

  void written() {
    if (done) return;
    done = true;
    if (progress) progress->mark(HandshakeStep::kClientHelloSent);
    if (hook && progress) hook(raw, *progress);
    hook = nullptr;
    raw.reset();
  }
};

// A write's handler that reports the first completed write to the watch; the handler's executor,
// allocator and cancellation slot stay visible through it.
template <class Handler>
struct WatchedWrite {
  Handler handler;
  util::Executor ex;
  std::shared_ptr<HelloWatch> watch;

  using executor_type = asio::associated_executor_t<Handler, util::Executor>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler, ex); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }

  void operator()(boost::system::error_code ec, std::size_t n) {
    if (!ec) watch->written();
    std::move(handler)(ec, n);
  }
};

// The stream under the TLS engine: the connection below, watched until the ClientHello is out.
class WatchedStream {
 public:
  using executor_type = util::Executor;
  using lowest_layer_type = WatchedStream;

  WatchedStream(detail::ConnStream inner, std::shared_ptr<HelloWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  executor_type get_executor() const noexcept { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          using H = std::decay_t<decltype(handler)>;
          if (watch_->done) {
            inner_.async_write_some(b, std::move(handler));
          } else {
            inner_.async_write_some(b, WatchedWrite<H>{std::move(handler), get_executor(), watch_});
          }
        },
        token, buffers);
  }

 private:
  detail::ConnStream inner_;
  std::shared_ptr<HelloWatch> watch_;
};

// Every step of an operation on the TLS stream runs on its strand (shared with the layers stacked
// on this one), so the steps of a read and a write never run at once on two threads.
struct TlsState {
  // `sslCtx` is fully configured before the stream's SSL object is made from it, which copies the
  // verification settings.
  TlsState(const util::Executor& ex, std::shared_ptr<net::StreamConn> rawConn, ssl::context ctx,
           std::shared_ptr<HelloWatch> helloWatch)
      : strand(detail::layerStrand(rawConn, ex)),
        sslCtx(std::move(ctx)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(rawConn),
        watch(helloWatch),
        stream(WatchedStream(detail::ConnStream(std::move(rawConn), strand, errors),
                             std::move(helloWatch)),
               sslCtx) {}

  detail::Strand strand;
  ssl::context sslCtx;
  std::shared_ptr<detail::StreamErrors> errors;
  std::shared_ptr<net::StreamConn> raw;
  std::shared_ptr<HelloWatch> watch;
  ssl::stream<WatchedStream> stream;
  std::atomic<bool> closed{false};
  std::atomic<bool> writeShut{false};
  // Set by the handshake, read-only afterwards.
  Pins pins;
  bool allowInsecure = false;
  TlsInfo info;
};

Task<Result<void>> handshakeOp(std::shared_ptr<TlsState> s) {
  auto done = co_await s->stream.async_handshake(ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  SSL* ssl = s->stream.native_handle();
  long verify = SSL_get_verify_result(ssl);
  bool haveCert = SSL_get0_peer_certificate(ssl) != nullptr;
  // Checked on success too: a handshake must never pass with a certificate that did not verify,
  // unless the caller chose so.
  if (!s->allowInsecure && verify != X509_V_OK) {
    co_return util::fail("tls: certificate verification failed: " +
                         std::string(X509_verify_cert_error_string(verify)));
  }
  if (ec) co_return util::fail(tlsError("handshake failed", ec, *s->errors));
  if (!s->allowInsecure && !haveCert) co_return util::fail("tls: server sent no certificate");
  bool pinned = !s->pins.empty() && pinsMatch(ssl, s->pins);
  if (!s->pins.empty() && !pinned) {
    co_return util::fail("tls: the server's certificate chain matches no pinned hash");
  }
  s->info.pinMatched = pinned;
  s->info.peerUnchecked = (verify != X509_V_OK || !haveCert) && !pinned;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn != nullptr) s->info.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  s->info.version = SSL_get_version(ssl);
  co_return Result<void>{};
}

// Reports the ServerHello (a HelloRetryRequest counts: the server answered) to the prober.
void onMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*,
               void* arg) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] != SSL3_MT_SERVER_HELLO) return;
  static_cast<HandshakeProgress*>(arg)->mark(HandshakeStep::kServerHelloReceived);
}

// With allowInsecure the chain's verdict is recorded (SSL_get_verify_result keeps it) but does not
// stop the handshake.
int acceptUnverified(int, X509_STORE_CTX*) {
  return 1;
}

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// Starts a read of the TLS stream with `handler` (on the strand) and turns its end into our result.
struct ReadOp {
  std::shared_ptr<TlsState> s;
  asio::mutable_buffer buf;
  template <class Handler>
  void operator()(Handler handler) const {
    s->stream.async_read_some(buf, std::move(handler));
  }
};
struct ReadEnd {
  std::shared_ptr<TlsState> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (!ec) return n;
    if (ec == asio::error::eof) return std::size_t{0};  // close_notify: a clean end
    return util::fail(tlsError("read", ec, *s->errors));
  }
};

struct WriteOp {
  std::shared_ptr<TlsState> s;
  asio::const_buffer data;
  template <class Handler>
  void operator()(Handler handler) const {
    asio::async_write(s->stream, data, std::move(handler));
  }
};
struct WriteEnd {
  std::shared_ptr<TlsState> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (ec) return util::fail(tlsError("write", ec, *s->errors));
    return n;
  }
};

// Reads and writes run their Asio operation directly for the caller, a coroutine or the layer
// above, never in a coroutine of their own.
class TlsConn final : public net::StreamConn, public detail::AsyncLayer, public net::LayeredConn {
 public:
  explicit TlsConn(std::shared_ptr<TlsState> s) : s_(std::move(s)) {}
  ~TlsConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->raw; }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->closed.load()) co_return util::fail(closedError());
    ReadOp start{s_, asio::buffer(buf.data(), buf.size())};
    ReadEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    co_return co_await std::move(op);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (s_->closed.load()) co_return util::fail(closedError());
    WriteOp start{s_, asio::buffer(data.data(), data.size())};
    WriteEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    auto wrote = co_await std::move(op);
    if (!wrote) co_return util::fail(wrote.error());
    co_return Result<void>{};
  }
  Result<void> CloseRead() override {
    if (s_->closed.load()) return util::fail(closedError());
    return {};
  }
  // close_notify, after which only reads go on. Asio's shutdown would also wait for the peer's
  // close_notify, reading under a read that may be pending and ending the read side; marking the
  // peer's side closed for the one synchronous step in which the engine writes ours makes it send
  // close_notify alone. The mark is lifted before anything else runs on the strand.
  Result<void> CloseWrite() override {
    if (s_->closed.load()) return util::fail(closedError());
    if (s_->writeShut.exchange(true)) return {};
    auto s = s_;
    asio::dispatch(s->strand, [s] {
      SSL* ssl = s->stream.native_handle();
      const int was = SSL_get_shutdown(ssl);
      SSL_set_shutdown(ssl, was | SSL_RECEIVED_SHUTDOWN);
      s->stream.async_shutdown(asio::bind_executor(s->strand, [s](boost::system::error_code) {}));
      SSL_set_shutdown(ssl, was | SSL_SENT_SHUTDOWN);
    });
    return {};
  }
  void Close() override {
    if (s_->closed.exchange(true)) return;
    s_->raw->Close();
  }

  const detail::Strand& strand() const override { return s_->strand; }
  void asyncReadSome(asio::mutable_buffer buf, detail::LayerHandler h) override {
    if (s_->closed.load()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), ReadOp{s_, buf}, ReadEnd{s_});
  }
  void asyncWrite(asio::const_buffer data, detail::LayerHandler h) override {
    if (s_->closed.load()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), WriteOp{s_, data}, WriteEnd{s_});
  }
  const TlsInfo& info() const { return s_->info; }

  // Plaintext left of a record already decrypted: a read returns it at once.
  std::size_t readable() const override {
    int n = SSL_pending(s_->stream.native_handle());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  std::shared_ptr<TlsState> s_;
};

}  // namespace

Task<Result<std::shared_ptr<net::StreamConn>>> tlsClient(util::Context ctx,
                                                         std::shared_ptr<net::StreamConn> raw,
                                                         TlsOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](util::Error e) {
    raw->Close();
    return util::fail(std::move(e));
  };
  if (options.progress) options.progress->mark(HandshakeStep::kTcpUp);
  if (options.serverName.empty()) co_return fail(util::Error("tls: server name must not be empty"));
  auto pins = parsePins(options.pinnedPeerCertificateChainSha256,
                        options.pinnedPeerCertificatePublicKeySha256);
  if (!pins) co_return fail(pins.error());
  auto profile = options.hello ? util::Result<std::optional<HelloProfile>>(*options.hello)
                               : helloProfile(options.fingerprint);
  if (!profile) co_return fail(profile.error());
  if (options.disablePQ && *profile) *profile = withoutPostQuantum(std::move(**profile));
  auto alpn = alpnWire(!options.alpn.empty() ? options.alpn
                       : *profile            ? (*profile)->alpn
                                             : std::vector<std::string>{});
  if (!alpn) co_return fail(alpn.error());

  ssl::context sslCtx(ssl::context::tls_client);
  boost::system::error_code ec;
  if (options.caPem.empty()) {
    sslCtx.set_default_verify_paths(ec);
  } else {
    sslCtx.add_certificate_authority(asio::buffer(options.caPem), ec);
  }
  if (ec) co_return fail(util::Error("tls: cannot load trusted roots: " + ec.message()));
  sslCtx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(sslCtx.native_handle(), TLS1_2_VERSION);

  auto watch = std::make_shared<HelloWatch>();
  watch->progress = options.progress;
  watch->hook = std::move(options.afterClientHello);
  watch->raw = raw;
  auto s = std::make_shared<TlsState>(ex, raw, std::move(sslCtx), std::move(watch));
  s->pins = std::move(*pins);
  s->allowInsecure = options.allowInsecure;
  SSL* ssl = s->stream.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, options.allowInsecure ? acceptUnverified : nullptr);
  if (*profile) {
    if (auto ok = applyProfile(ssl, **profile); !ok) co_return fail(ok.error());
  }
  if (!alpn->empty() &&
      SSL_set_alpn_protos(ssl, alpn->data(), static_cast<unsigned>(alpn->size())) != 0) {
    co_return fail(util::Error("tls: OpenSSL refused the ALPN list"));
  }
  if (options.progress) {
    SSL_set_msg_callback(ssl, onMessage);
    SSL_set_msg_callback_arg(ssl, options.progress.get());
  }
  asio::ip::make_address(options.serverName, ec);
  bool isIp = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (isIp) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, options.serverName.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, options.serverName.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, options.serverName.c_str()) == 1;
  }
  if (!ok) co_return fail(util::Error("tls: invalid server name"));
  auto reg = ctx.onCancel([raw](const util::Error&) { raw->Close(); });
  auto op = handshakeOp(s);
  auto shook = co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
  reg.reset();
  if (auto err = ctx.err()) co_return fail(*err);
  if (!shook) co_return fail(shook.error());
  if (options.progress) options.progress->mark(HandshakeStep::kDone);
  co_return std::shared_ptr<net::StreamConn>(std::make_shared<TlsConn>(std::move(s)));
}

std::optional<TlsInfo> tlsInfoOf(const net::StreamConn& conn) {
  const auto* tls = dynamic_cast<const TlsConn*>(&conn);
  if (tls == nullptr) return std::nullopt;
  return tls->info();
}

}  // namespace proto::tls
