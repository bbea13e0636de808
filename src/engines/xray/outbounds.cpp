#include "engines/xray/outbounds.h"

#include "engines/xray/errors.h"
#include "proto/mux/client.h"
#include "proto/server_address.h"

namespace engines::xray {

namespace {

// An ended stream: the blackhole's answer.
class EndedConn final : public net::StreamConn {
 public:
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t>) override {
    co_return util::Result<void>{};
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override { return {}; }
  void Close() override {}
};

}  // namespace

FreedomHandler::FreedomHandler(std::string tag, std::shared_ptr<SystemDialer> dialer,
                               std::shared_ptr<net::Resolver> resolver, Strategy strategy,
                               std::optional<net::Destination> redirect)
    : tag_(std::move(tag)),
      dialer_(std::move(dialer)),
      resolver_(std::move(resolver)),
      strategy_(strategy),
      redirect_(std::move(redirect)) {}

util::Task<util::Result<net::Destination>> FreedomHandler::target(util::Context ctx,
                                                                  net::Destination dest) {
  if (redirect_) {
    auto port = redirect_->port == 0 ? dest.port : redirect_->port;
    dest = net::Destination(redirect_->address, port, dest.network);
  }
  if (strategy_ == Strategy::kAsIs || dest.isIp()) co_return dest;
  if (!resolver_) co_return util::fail("freedom: no resolver");
  auto lookup = resolver_->Resolve(ctx, dest.address.domainName());
  auto addrs = co_await std::move(lookup);
  if (!addrs) co_return util::fail(addrs.error());
  for (const auto& a : *addrs) {
    if (strategy_ == Strategy::kUseIPv4 && !a.is_v4()) continue;
    if (strategy_ == Strategy::kUseIPv6 && !a.is_v6()) continue;
    co_return net::Destination(net::Address::ip(a), dest.port, dest.network);
  }
  co_return util::fail(
      engineError(ErrorKind::kOther,
                  "freedom: no address of the wanted family for " + dest.address.toString()));
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> FreedomHandler::Dispatch(
    util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) {
  session->pushOutbound(tag_);
  auto resolve = target(ctx, std::move(dest));
  auto t = co_await std::move(resolve);
  if (!t) {
    session->SubmitError(t.error());
    co_return util::fail(t.error());
  }
  auto dctx = withSession(ctx, session);
  auto dial = dialer_->DialStream(dctx, *t);
  auto conn = co_await std::move(dial);
  if (!conn) session->SubmitError(conn.error());
  co_return conn;
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> FreedomHandler::DispatchPacket(
    util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) {
  session->pushOutbound(tag_);
  auto dctx = withSession(ctx, session);
  auto listen = dialer_->ListenPacket(dctx);
  auto conn = co_await std::move(listen);
  if (!conn) session->SubmitError(conn.error());
  co_return conn;
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> BlackholeHandler::Dispatch(
    util::Context, std::shared_ptr<Session> session, net::Destination) {
  session->pushOutbound(tag_);
  co_return std::shared_ptr<net::StreamConn>(std::make_shared<EndedConn>());
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> BlackholeHandler::DispatchPacket(
    util::Context, std::shared_ptr<Session> session, net::Destination) {
  session->pushOutbound(tag_);
  co_return util::fail(engineError(ErrorKind::kClosed, "blackhole: datagram dropped"));
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> RefusingHandler::Dispatch(
    util::Context, std::shared_ptr<Session> session, net::Destination) {
  session->pushOutbound(tag_);
  auto e = unsupportedFeature("dispatching through a " + protocol_ + " outbound");
  session->SubmitError(e);
  co_return util::fail(e);
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> RefusingHandler::DispatchPacket(
    util::Context, std::shared_ptr<Session> session, net::Destination) {
  session->pushOutbound(tag_);
  auto e = unsupportedFeature("dispatching through a " + protocol_ + " outbound");
  session->SubmitError(e);
  co_return util::fail(e);
}

util::Context ProxyHandler::muxAware(const util::Context& ctx,
                                     const std::shared_ptr<Session>& session) const {
  if (!p_.mux) return ctx;
  // The session learns the worker its flow rides on, so the carrier bookkeeping and the
  // retired-worker hold can tell workers (and the instances they belong to) apart.
  std::weak_ptr<Session> weak = session;
  return proto::mux::withWorkerSeen(ctx, [weak](const std::shared_ptr<proto::mux::Worker>& w) {
    if (auto s = weak.lock()) s->setMuxWorker(w);
  });
}

void ProxyHandler::Close() {
  if (closed_.exchange(true)) return;
  if (p_.mux) p_.mux->releaseAll();
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> ProxyHandler::Dispatch(
    util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) {
  session->pushOutbound(p_.tag);
  if (closed_.load()) {
    auto e =
        engineError(ErrorKind::kClosed, "xray-schema engine: outbound " + p_.tag + " is closed");
    session->SubmitError(e);
    co_return util::fail(e);
  }
  auto dctx = withSession(muxAware(ctx, session), session);
  const OpenStream& open = session->ownCarrier && p_.direct ? p_.direct : p_.stream;
  auto dial = open(dctx, std::move(dest));
  auto conn = co_await std::move(dial);
  if (!conn) {
    auto e = proto::serverOf(conn.error()).empty() ? proto::atServer(conn.error(), p_.server)
                                                   : conn.error();
    session->SubmitError(e);
    co_return util::fail(e);
  }
  co_return conn;
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ProxyHandler::DispatchPacket(
    util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) {
  session->pushOutbound(p_.tag);
  if (!p_.packet) {
    auto e = unsupportedFeature("UDP through a " + p_.protocol + " outbound");
    session->SubmitError(e);
    co_return util::fail(e);
  }
  if (closed_.load()) {
    auto e =
        engineError(ErrorKind::kClosed, "xray-schema engine: outbound " + p_.tag + " is closed");
    session->SubmitError(e);
    co_return util::fail(e);
  }
  auto dctx = withSession(muxAware(ctx, session), session);
  auto open = p_.packet(dctx, std::move(dest));
  auto conn = co_await std::move(open);
  if (!conn) {
    auto e = proto::serverOf(conn.error()).empty() ? proto::atServer(conn.error(), p_.server)
                                                   : conn.error();
    session->SubmitError(e);
    co_return util::fail(e);
  }
  co_return conn;
}

void ProxyHandler::RetireTransportConnections() {
  if (p_.mux) p_.mux->retireAll();
}

void ProxyHandler::ReleaseTransportConnections() {
  // Mux workers are this handler's pooled carriers: they retire and close once their last
  // session ends.
  if (p_.mux) p_.mux->retireAll();
}

}  // namespace engines::xray
