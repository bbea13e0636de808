// Client: the stream dialer and packet listener that the tunnel carries traffic with, built from
// the provider configuration the app stored; and ClientConfig, which builds it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config/provider.h"
#include "core/platerrors/platerrors.h"
#include "util/async.h"
#include "util/context.h"

namespace vorlane {

class HTTPReporter;

class Client final : public net::StreamDialer, public net::PacketListener {
 public:
  // The transport the client dials through, replaced whole: a dial reads it once, so a dial
  // under way finishes on the transport it started with while later dials take the new one.
  struct Transport {
    config::StreamDialer sd;
    config::PacketListener pl;
    std::uint64_t epoch = 0;  // the connection epoch it was installed for
  };

  Client(config::StreamDialer sd, config::PacketListener pl);
  ~Client() override;

  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override;
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override;
  bool singleRoute() const override;
  std::string knownUDPUnsupportedReason() const override;

  // Installs a new transport for the connection epoch `epoch`.
  void swapTransport(config::StreamDialer sd, config::PacketListener pl, std::uint64_t epoch);
  std::shared_ptr<const Transport> transport() const { return transport_.load(); }

  // Starts a session (a new one replaces the running one); its context ends with EndSession.
  platerrors::PlatformErrorRef StartSession();
  platerrors::PlatformErrorRef EndSession();
  // The running session's context; background-like but ended once the session ends. Work of the
  // session (dials, relays) runs under it, so ending the session ends that work.
  util::Context sessionContext() const;

  config::StreamDialer sd() const { return transport()->sd; }
  config::PacketListener pl() const { return transport()->pl; }

  // The usage reporter, run on `ex` once per session from StartSession until the session ends.
  void setReporter(std::shared_ptr<HTTPReporter> reporter, util::Executor ex);
  std::shared_ptr<HTTPReporter> reporter() const;

 private:
  std::shared_ptr<HTTPReporter> reporter_;
  std::optional<util::Executor> reporterEx_;
  std::atomic<std::shared_ptr<const Transport>> transport_;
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
  // Roots the reporter trusts, in PEM; empty: the system's (tests give their own CA).
  std::string ReporterCaPem;

  NewClientResult New(std::string_view keyID, std::string_view providerClientConfigText) const;
};

}  // namespace vorlane
