#include "engines/xray/handler.h"

#include "engines/xray/errors.h"

namespace engines::xray {

namespace {
constexpr std::string_view kSessionKey = "engines.xray.session";
}

util::Context withSession(const util::Context& ctx, std::shared_ptr<Session> s) {
  return util::Context::withValue(ctx, std::string(kSessionKey), std::move(s));
}

std::shared_ptr<Session> sessionOf(const util::Context& ctx) {
  const std::any* v = ctx.value(kSessionKey);
  if (!v) return nullptr;
  const auto* s = std::any_cast<std::shared_ptr<Session>>(v);
  return s ? *s : nullptr;
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> ChainDialer::DialStream(
    util::Context ctx, net::Destination dest) {
  auto handler = lookup_ ? lookup_(via_) : nullptr;
  if (!handler)
    co_return util::fail(engineError(
        ErrorKind::kConfig,
        "xray-schema engine: the outbound " + via_ + " to dial through does not exist"));
  // The hop runs in the same session: its failure is the dial's failure, and it adds itself to the
  // session's outbound chain behind the outer outbound.
  auto session = sessionOf(ctx);
  if (!session) session = std::make_shared<Session>();
  auto dial = handler->Dispatch(withSession(ctx, session), session, std::move(dest));
  auto conn = co_await std::move(dial);
  co_return conn;
}

}  // namespace engines::xray
