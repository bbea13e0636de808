// Internal to src/proto: what the request/reply handshakes of the proxy protocols (socks5, HTTP
// CONNECT, trojan) share. A handshake reads exactly what its reply takes, never the data behind
// it, and is bounded in time: a guard closes the connection when the caller's context ends or the
// handshake's own time runs out, so a server that stays silent cannot hold a dial forever.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace proto::detail {

// Fills `buf` from `conn`; the end of the stream before that is an error.
util::Task<util::Result<void>> readExact(net::StreamConn& conn, std::span<std::uint8_t> buf);

class HandshakeGuard {
 public:
  // `conn` is closed from any thread when `ctx` ends or after `timeout` (zero or less: no limit
  // of its own), until the guard goes. The clock outlives the guard.
  HandshakeGuard(const util::Context& ctx, util::Clock& clock, util::Duration timeout,
                 std::shared_ptr<net::StreamConn> conn);
  ~HandshakeGuard();
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  // Why the guard closed the connection, if it did: the context's error, or a timeout error.
  std::optional<util::Error> fired() const;
  // Ends the watch once the handshake is through: nothing closes the connection afterwards. When
  // the guard fired first (the connection is closed or about to be), its reason.
  std::optional<util::Error> release();
  // The error to report for a failed step: the guard's reason when it fired (the step failed
  // because of it), else `stepError`.
  util::Error explain(const util::Error& stepError) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  util::CancelRegistration reg_;
  std::shared_ptr<util::Timer> timer_;
};

}  // namespace proto::detail
