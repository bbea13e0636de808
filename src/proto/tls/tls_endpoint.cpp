#include "proto/tls/tls_endpoint.h"

namespace proto::tls {

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> TlsEndpoint::Connect(util::Context ctx) {
  auto connect = inner_->Connect(ctx);
  auto raw = co_await std::move(connect);
  if (!raw) co_return util::fail(raw.error());
  auto handshake = tlsClient(std::move(ctx), std::move(*raw), options_);
  co_return co_await std::move(handshake);
}

}  // namespace proto::tls
