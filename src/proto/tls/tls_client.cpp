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

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace proto::tls {

namespace {

using util::Result;
using util::Task;
using Strand = asio::strand<util::Executor>;

util::Error tlsError(std::string_view what, boost::system::error_code ec,
                     const detail::StreamErrors& errors) {
  // A failure of the stream below says more than the TLS layer's view of it.
  if (auto below = errors.last()) return util::Error::wrap("tls: " + std::string(what), *below);
  if (ec == asio::error::eof) return util::Error("tls: " + std::string(what) + ": EOF");
  return util::Error("tls: " + std::string(what) + ": " + ec.message());
}

// Every operation on the TLS stream runs as a coroutine on its strand, so the steps of a read and
// a write never run at once on two threads.
struct TlsState {
  // `sslCtx` is fully configured before the stream's SSL object is made from it, which copies the
  // verification settings.
  TlsState(const util::Executor& ex, std::shared_ptr<net::StreamConn> rawConn, ssl::context ctx)
      : strand(asio::make_strand(ex)),
        sslCtx(std::move(ctx)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(rawConn),
        stream(detail::ConnStream(std::move(rawConn), strand, errors), sslCtx) {}

  Strand strand;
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

Task<Result<std::size_t>> readOp(std::shared_ptr<TlsState> s, std::span<std::uint8_t> buf) {
  auto done = co_await s->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  if (!ec) co_return std::get<1>(done);
  if (ec == asio::error::eof) co_return std::size_t{0};  // close_notify: a clean end
  co_return util::fail(tlsError("read", ec, *s->errors));
}

Task<Result<void>> writeOp(std::shared_ptr<TlsState> s, std::span<const std::uint8_t> data) {
  auto done = co_await asio::async_write(s->stream, asio::buffer(data.data(), data.size()),
                                         asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  if (ec) co_return util::fail(tlsError("write", ec, *s->errors));
  co_return Result<void>{};
}

util::Error closedError() {
  return util::Error("use of closed network connection");
}

class TlsConn final : public net::StreamConn {
 public:
  explicit TlsConn(std::shared_ptr<TlsState> s) : s_(std::move(s)) {}
  ~TlsConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->closed.load()) co_return util::fail(closedError());
    auto op = readOp(s_, buf);
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (s_->closed.load()) co_return util::fail(closedError());
    auto op = writeOp(s_, data);
    co_return co_await asio::co_spawn(s_->strand, std::move(op), asio::use_awaitable);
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

  auto reg = ctx.onCancel([raw](const util::Error&) { raw->Close(); });
  auto op = handshakeOp(s);
  auto shook = co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
  reg.reset();
  if (auto err = ctx.err()) co_return fail(*err);
  if (!shook) co_return fail(shook.error());
  co_return std::shared_ptr<net::StreamConn>(std::make_shared<TlsConn>(std::move(s)));
}

}  // namespace proto::tls
