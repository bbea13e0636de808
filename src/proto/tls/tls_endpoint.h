// TLS as an endpoint: connects the inner endpoint and runs the TLS client over what it returns,
// so a protocol that rides on TLS (trojan) takes it like any other stream endpoint.
#pragma once

#include "net/endpoint.h"
#include "proto/tls/tls_client.h"

namespace proto::tls {

class TlsEndpoint final : public net::StreamEndpoint {
 public:
  // A progress object in `options` is shared by every connection: give one per probe.
  TlsEndpoint(std::shared_ptr<net::StreamEndpoint> inner, TlsOptions options)
      : inner_(std::move(inner)), options_(std::move(options)) {}

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Connect(util::Context ctx) override;

 private:
  std::shared_ptr<net::StreamEndpoint> inner_;
  TlsOptions options_;
};

}  // namespace proto::tls
