// The TCP side of the tunnel: every application connection accepted by the stack is dialed
// through the tunnel's stream dialer and relayed both ways, keeping half-closes and resets.
#pragma once

#include <memory>

#include "core/stack/handlers.h"
#include "core/stack/tcp_conn.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace tun2socks {

// A download error that declares a flow reset gives the application a reset instead of a FIN.
bool RelayResetsFlow(const util::Error& err);

class tcpHandler final : public stack::TCPConnHandler {
 public:
  // Dials and relays run under `session`: when it ends, dials under way stop and every relay
  // closes its proxied stream and resets its application connection.
  tcpHandler(util::Executor ex, util::Clock& clock, std::shared_ptr<net::StreamDialer> dialer,
             util::Context session)
      : ex_(std::move(ex)),
        clock_(clock),
        session_(std::move(session)),
        dialer(std::move(dialer)) {}

  util::Task<util::Result<void>> Handle(std::shared_ptr<stack::TcpConn> conn,
                                        stack::TcpEndpoint target) override;

 private:
  const util::Executor ex_;
  util::Clock& clock_;
  const util::Context session_;

 public:
  const std::shared_ptr<net::StreamDialer> dialer;
};

// Each accepted connection is relayed by two tasks, one per direction, that share one record of
// the flow; the one that ends last closes both ends. Nothing else waits on them, so an idle
// connection holds the two suspended reads and no coroutine above them. After an application
// reset the proxied stream is closed once the upload ends, or after 300 s at the latest.
inline constexpr auto kAppResetCloseAfter = std::chrono::seconds(300);
// Per direction, once a read has filled the start buffer: a multiple of the largest Shadowsocks
// chunk keeps whole chunks per write, and 64 KiB moves a whole offloaded TUN burst per read (a
// quarter of the syscalls and wake-ups of 16 KiB).
inline constexpr std::size_t kRelayBuffer = 64 * 1024;
// What a direction starts with: most connections idle or trade small messages. It is taken only
// once the source has data and given back after each piece, so a waiting direction holds none. A
// read that fills it grows it to kRelayBuffer, kept for good.
inline constexpr std::size_t kRelayStartBuffer = 512;

}  // namespace tun2socks
