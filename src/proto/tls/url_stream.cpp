#include "proto/tls/url_stream.h"

#include "net/destination.h"
#include "proto/tls/tls_client.h"

namespace proto::tls {

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> openUrlStream(
    util::Context ctx, std::shared_ptr<net::StreamDialer> dialer, const net::HttpUrl& url,
    UrlStreamOptions options) {
  UrlStreamStep ignored;
  UrlStreamStep& step = options.step != nullptr ? *options.step : ignored;
  step = UrlStreamStep::kDial;
  auto dest =
      net::Destination::parse(net::joinHostPort(url.dialHost, url.port), net::Network::kTcp);
  if (!dest) co_return util::fail(dest.error());
  auto dialCtx = options.clock != nullptr
                     ? util::Context::withTimeout(ctx, *options.clock, options.connectTimeout)
                     : ctx;
  auto dial = dialer->DialStream(dialCtx, std::move(*dest));
  auto conn = co_await std::move(dial);
  if (options.clock != nullptr) dialCtx.cancel();
  if (!conn) co_return util::fail(conn.error());
  if (!url.tls) {
    step = UrlStreamStep::kDone;
    co_return *conn;
  }
  step = UrlStreamStep::kTls;
  TlsOptions tls;
  tls.serverName = url.dialHost;
  tls.caPem = std::move(options.caPem);
  auto handshake = tlsClient(std::move(ctx), std::move(*conn), std::move(tls));
  auto secured = co_await std::move(handshake);
  if (!secured) co_return util::fail(secured.error());
  step = UrlStreamStep::kDone;
  co_return *secured;
}

}  // namespace proto::tls
