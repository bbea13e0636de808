// Client: the stream dialer and packet listener that the tunnel carries traffic with, built from
// the provider configuration the app stored; and ClientConfig, which builds it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config/provider.h"
#include "core/platerrors/platerrors.h"
#include "util/context.h"

namespace vorlane {

class Client final : public net::StreamDialer, public net::PacketListener {
 public:
  Client(config::StreamDialer sd, config::PacketListener pl)
      : sd_(std::move(sd)), pl_(std::move(pl)) {}
  ~Client() override;

  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(net::Context ctx,
                                                                      std::string addr) override {
    return sd_.impl->DialStream(std::move(ctx), std::move(addr));
  }
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override {
    return pl_.impl->ListenPacket(std::move(ctx));
  }

  // Starts a session (a new one replaces the running one); its context ends with EndSession.
  platerrors::PlatformErrorRef StartSession();
  platerrors::PlatformErrorRef EndSession();
  // The running session's context; background-like but ended once the session ends.
  util::Context sessionContext() const;

  const config::StreamDialer& sd() const { return sd_; }
  const config::PacketListener& pl() const { return pl_; }

 private:
  config::StreamDialer sd_;
  config::PacketListener pl_;
  mutable std::mutex mu_;
  std::optional<util::Context> session_;
};

struct NewClientResult {
  std::shared_ptr<vorlane::Client> Client;
  platerrors::PlatformErrorRef Error;
};

struct ClientConfig {
  // Folder for per-service data; may be empty.
  std::string DataDir;
  // The transport grammar; null means the process's default provider over the plain dialers.
  std::shared_ptr<config::TransportProvider> TransportParser;

  NewClientResult New(std::string_view keyID, std::string_view providerClientConfigText) const;
};

}  // namespace vorlane
