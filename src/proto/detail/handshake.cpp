#include "proto/detail/handshake.h"

#include <mutex>

namespace proto::detail {

util::Task<util::Result<void>> readExact(net::StreamConn& conn, std::span<std::uint8_t> buf) {
  // Each pass takes at least one byte or ends.
  while (!buf.empty()) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return util::fail(n.error());
    if (*n == 0)
      co_return util::fail(
          util::Error("server closed the connection", util::ErrorFlag::kResetsFlow));
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return util::Result<void>{};
}

struct HandshakeGuard::State {
  std::mutex mu;
  std::optional<util::Error> reason;
  std::shared_ptr<net::StreamConn> conn;

  void fire(const util::Error& why) {
    std::shared_ptr<net::StreamConn> c;
    {
      std::lock_guard lock(mu);
      if (reason || !conn) return;
      reason = why;
      c = conn;
    }
    c->Close();
  }
};

HandshakeGuard::HandshakeGuard(const util::Context& ctx, util::Clock& clock, util::Duration timeout,
                               std::shared_ptr<net::StreamConn> conn)
    : state_(std::make_shared<State>()) {
  state_->conn = std::move(conn);
  std::weak_ptr<State> weak = state_;
  if (timeout > util::Duration::zero()) {
    timer_ = clock.schedule(timeout, [weak] {
      if (auto s = weak.lock()) {
        s->fire(util::Error("handshake timed out", util::ErrorFlag::kTimeout));
      }
    });
  }
  reg_ = ctx.onCancel([weak](const util::Error& why) {
    if (auto s = weak.lock()) s->fire(why);
  });
}

HandshakeGuard::~HandshakeGuard() {
  reg_.reset();
  if (timer_) timer_->cancel();
  std::lock_guard lock(state_->mu);
  state_->conn.reset();
}

std::optional<util::Error> HandshakeGuard::release() {
  reg_.reset();
  if (timer_) timer_->cancel();
  std::lock_guard lock(state_->mu);
  state_->conn.reset();
  return state_->reason;
}

std::optional<util::Error> HandshakeGuard::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

util::Error HandshakeGuard::explain(const util::Error& stepError) const {
  if (auto why = fired()) return *why;
  return stepError;
}

}  // namespace proto::detail
