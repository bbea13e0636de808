// An outbound's streamSettings read into what the builder composes: the transport (tcp, websocket,
// h2) and the security under it (none or TLS). Unsupported transports, security kinds and the
// settings that would reach local files are refused here.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engines/xray/config.h"
#include "net/endpoint.h"
#include "proto/tls/tls_client.h"
#include "util/clock.h"

namespace engines::xray {

enum class StreamNetwork { kTcp, kWebsocket, kH2 };

struct StreamPlan {
  StreamNetwork network = StreamNetwork::kTcp;
  bool tls = false;
  proto::tls::TlsOptions tlsOptions;
  std::string path = "/";
  std::string host;  // ws Host header; empty: the TLS server name or the address
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> h2Hosts;
};

// `serverHost` is the server's address, the TLS name when none is served. `label` names the
// outbound in errors.
util::Result<StreamPlan> readStreamSettings(const Json& streamSettings,
                                            const std::string& serverHost,
                                            const std::string& label);

// The endpoint that reaches the server through `lower` and runs the plan's security and
// transport. Pure: nothing connects until the endpoint is used.
util::Result<std::shared_ptr<net::StreamEndpoint>> makeStreamEndpoint(
    const StreamPlan& plan, std::shared_ptr<net::StreamDialer> lower, net::Destination server,
    util::Clock& clock);

}  // namespace engines::xray
