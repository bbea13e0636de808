#include "proto/server_address.h"
#include "proto/socks5/client.h"
#include "proto/socks5/handshake.h"

namespace proto::socks5 {

util::Result<std::shared_ptr<StreamDialer>> StreamDialer::make(
    std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock, ClientOptions options) {
  if (!server) return util::fail("socks5: argument endpoint must not be nil");
  if (auto ok = checkOptions(options); !ok) return util::fail(ok.error());
  return std::make_shared<StreamDialer>(std::move(server), clock, std::move(options));
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> StreamDialer::DialStream(
    util::Context ctx, net::Destination dest) {
  auto connect = server_->Connect(ctx);
  auto conn = co_await std::move(connect);
  if (!conn) {
    co_return util::fail(wrapAtServer("socks5: dial server", conn.error(), options_.server));
  }
  auto shake = handshake(ctx, clock_, *conn, options_, kCmdConnect, dest);
  auto reply = co_await std::move(shake);
  if (!reply) co_return util::fail(reply.error());
  co_return std::move(*conn);
}

}  // namespace proto::socks5
