#include "proto/tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/detail/conn_stream.h"
#include "proto/detail/layer_ops.h"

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

// Every step of an operation on the TLS stream runs on its strand (shared with the layers stacked
// on this one), so the steps of a read and a write never run at once on two threads.
struct TlsState {
  // `sslCtx` is fully configured before the stream's SSL object is made from it, which copies the
  // verification settings.
  TlsState(const util::Executor& ex, std::shared_ptr<net::StreamConn> rawConn, ssl::context ctx)
      : strand(detail::layerStrand(rawConn, ex)),
        sslCtx(std::move(ctx)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(rawConn),
        stream(detail::ConnStream(std::move(rawConn), strand, errors), sslCtx) {}

  detail::Strand strand;
  ssl::context sslCtx;
  std::shared_ptr<detail::StreamErrors> errors;
  std::shared_ptr<net::StreamConn> raw;
  ssl::stream<detail::ConnStream> stream;
  std::atomic<bool> closed{false};
};

Task<Result<void>> handshakeOp(std::shared_ptr<TlsState> s) {
  auto done = co_await s->stream.async_handshake(ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  long verify = SSL_get_verify_result(s->stream.native_handle());
  // Checked on success too: a handshake must never pass with a certificate that did not verify.
  if (verify != X509_V_OK || SSL_get0_peer_certificate(s->stream.native_handle()) == nullptr) {
    if (!ec && verify == X509_V_OK) co_return util::fail("tls: server sent no certificate");
    co_return util::fail("tls: certificate verification failed: " +
                         std::string(X509_verify_cert_error_string(verify)));
  }
  if (!ec) co_return Result<void>{};
  co_return util::fail(tlsError("handshake failed", ec, *s->errors));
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
class TlsConn final : public net::StreamConn, public detail::AsyncLayer {
 public:
  explicit TlsConn(std::shared_ptr<TlsState> s) : s_(std::move(s)) {}
  ~TlsConn() override { Close(); }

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
  Result<void> CloseWrite() override {
    return util::fail(util::Error::wrap("tls: half-close", util::errUnsupported()));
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
  if (options.serverName.empty()) co_return fail(util::Error("tls: server name must not be empty"));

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

  auto s = std::make_shared<TlsState>(ex, raw, std::move(sslCtx));
  SSL* ssl = s->stream.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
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
  if (!options.alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& proto : options.alpn) {
      if (proto.empty() || proto.size() > 255)
        co_return fail(util::Error("tls: invalid ALPN name"));
      wire.push_back(static_cast<unsigned char>(proto.size()));
      wire.insert(wire.end(), proto.begin(), proto.end());
    }
    if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      co_return fail(util::Error("tls: cannot offer ALPN"));
    }
  }

  auto reg = ctx.onCancel([raw](const util::Error&) { raw->Close(); });
  auto op = handshakeOp(s);
  auto shook = co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
  reg.reset();
  if (auto err = ctx.err()) co_return fail(*err);
  if (!shook) co_return fail(shook.error());
  co_return std::shared_ptr<net::StreamConn>(std::make_shared<TlsConn>(std::move(s)));
}

}  // namespace proto::tls
