// The vless client (no flow): a request header in front of the first bytes, a response header in
// front of the server's first bytes, and the payload as it is in between. TCP streams (command 1),
// UDP to one destination per stream with length-prefixed datagrams (command 2), and the carrier of
// a Mux.Cool session (command 3). vless encrypts nothing: it runs over TLS or another carrier that
// does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "proto/vless/uuid.h"
#include "util/clock.h"

namespace proto::vless {

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

struct VlessOptions {
  Uuid id{};
  // "host:port" of the server, attached to errors (never put in their text).
  std::string server;
};

// Version 0, the id, no addons, the command and, except for kMux, the destination.
std::vector<std::uint8_t> requestHeader(const Uuid& id, Command command,
                                        const net::Destination& dest);

// The response header at the start of `in`: version 0 and addons, which are skipped. Returns the
// bytes the header takes, or 0 while `in` holds only part of it.
util::Result<std::size_t> parseResponseHeader(std::span<const std::uint8_t> in);

// A vless stream over `lower`, a connection to the server. Returns at once: the request header
// goes out with the first Write, or alone before the first Read or CloseWrite if those come first.
// CloseWrite half-closes `lower` (vless has no end marker of its own). The connection owns `lower`.
std::shared_ptr<net::StreamConn> clientConn(util::Executor ex,
                                            std::shared_ptr<net::StreamConn> lower,
                                            const VlessOptions& options, Command command,
                                            const net::Destination& dest);

// Dials through a vless server reached over `endpoint` (tcp, tls, ws, h2: whatever it makes).
class VlessDialer final : public net::StreamDialer {
 public:
  // The clock times the read deadlines of packet connections and outlives them.
  VlessDialer(std::shared_ptr<net::StreamEndpoint> endpoint, VlessOptions options,
              util::Clock& clock);

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  // A UDP flow to `dest`, one stream of its own.
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DialPacket(util::Context ctx,
                                                                        net::Destination dest);
  // A carrier for Mux.Cool.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialMux(util::Context ctx);
  bool singleRoute() const override { return true; }

 private:
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> open(util::Context ctx,
                                                                  Command command,
                                                                  net::Destination dest);
  std::shared_ptr<net::StreamEndpoint> endpoint_;
  VlessOptions options_;
  util::Clock& clock_;
};

}  // namespace proto::vless
