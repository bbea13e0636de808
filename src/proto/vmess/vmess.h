// The vmess client with the AEAD request header (alterId 0): TCP streams, UDP to one destination
// per stream (one datagram per chunk) and the carrier of a Mux.Cool session (command 3). The body
// is sealed with aes-128-gcm or chacha20-poly1305, or sent in clear ("none": chunked, "zero": as
// is). The legacy header of alterId > 0 is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/endpoint.h"
#include "proto/vless/uuid.h"
#include "proto/vmess/chunks.h"
#include "util/clock.h"

namespace proto::vmess {

// "aes-128-gcm", "chacha20-poly1305", "none", "zero" or "auto" (empty means "auto"): auto picks
// aes-128-gcm where the CPU has AES instructions, else chacha20-poly1305.
util::Result<Security> parseSecurity(std::string_view name);
bool cpuHasAesInstructions();

struct VmessOptions {
  vless::Uuid id{};
  Security security = Security::kAes128Gcm;
  // Anything but 0 asks for the legacy header, which is refused.
  int alterId = 0;
  // "host:port" of the server, attached to errors (never put in their text).
  std::string server;
};

// A vmess stream over `lower`, a connection to the server. Returns at once: the request header
// goes out with the first Write, or alone before the first Read or CloseWrite if those come first.
// CloseWrite sends the end chunk ("zero": half-closes `lower`). With `command` kUdp every Write is
// one datagram and every Read returns one. The clock gives the header's time; the connection owns
// `lower`.
util::Result<std::shared_ptr<net::StreamConn>> clientConn(
    util::Executor ex, std::shared_ptr<net::StreamConn> lower, util::Clock& clock,
    const VmessOptions& options, Command command, const net::Destination& dest);

class VmessDialer final : public net::StreamDialer {
 public:
  // Fails for alterId > 0. The clock outlives the dialer and its connections.
  static util::Result<std::shared_ptr<VmessDialer>> make(
      std::shared_ptr<net::StreamEndpoint> endpoint, VmessOptions options, util::Clock& clock);

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DialPacket(util::Context ctx,
                                                                        net::Destination dest);
  // A carrier for Mux.Cool (the destination "v1.mux.cool").
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialMux(util::Context ctx);
  bool singleRoute() const override { return true; }

  VmessDialer(std::shared_ptr<net::StreamEndpoint> endpoint, VmessOptions options,
              util::Clock& clock);

 private:
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> open(util::Context ctx,
                                                                  Command command,
                                                                  net::Destination dest);
  std::shared_ptr<net::StreamEndpoint> endpoint_;
  VmessOptions options_;
  util::Clock& clock_;
};

}  // namespace proto::vmess
