// The h2 stream transport (the "h2" / "http" network): each connection is one HTTP/2 stream, a PUT
// to `path` whose request body carries the upload and whose response body carries the download.
// HTTP/2 runs over TLS with ALPN "h2"; the :authority is one of `hosts`, picked per connection.
// HTTP/2's flow control bounds what the server may send ahead of the application's reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "proto/tls/tls_client.h"

namespace proto::h2 {

struct H2Options {
  std::string path = "/";
  // The request's :authority, one picked at random per connection; empty: the TLS server name.
  std::vector<std::string> hosts;
  // "host:port" of the server, attached to errors.
  std::string server;
  // Bytes the server may send ahead of our reads, per connection.
  std::uint32_t receiveWindow = 1024 * 1024;
};

// Runs HTTP/2 over `conn` (TLS that offered "h2") and opens the stream. Returns once the request
// is sent; the response status is checked by the first Read (anything but 200 fails it). CloseWrite
// ends the request body; Close resets the stream and closes `conn`, which the connection owns.
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> h2Client(
    util::Context ctx, std::shared_ptr<net::StreamConn> conn, H2Options options);

// Connects `inner` (a TCP connection to the server), runs TLS with ALPN "h2" (the option's other
// fields as given) and h2Client.
class H2Endpoint final : public net::StreamEndpoint {
 public:
  H2Endpoint(std::shared_ptr<net::StreamEndpoint> inner, tls::TlsOptions tls, H2Options options);
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Connect(util::Context ctx) override;

 private:
  std::shared_ptr<net::StreamEndpoint> inner_;
  tls::TlsOptions tls_;
  H2Options options_;
};

}  // namespace proto::h2
