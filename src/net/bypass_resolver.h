// The resolver for the core's own names: c-ares asking the physical network's DNS servers over
// sockets made by the socket protector, so neither the queries nor the answers ever pass through
// the tunnel that needs the name. Answers are cached for their TTL (capped), and concurrent
// lookups of one name share one query. IP literals and "localhost" names are answered here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/dns_servers.h"
#include "net/protector.h"
#include "net/resolver.h"
#include "util/clock.h"

namespace net {

struct BypassResolverOptions {
  // c-ares' wait for one server's answer before it tries again or asks the next server, and the
  // number of rounds over the servers.
  util::Duration queryTimeout = std::chrono::seconds(2);
  int tries = 2;
  // Answers stay cached for their TTL, but never longer than this: a server that moved is found
  // again soon even when its records say a day.
  util::Duration maxTtl = std::chrono::minutes(5);
  std::size_t maxEntries = 256;
};

class BypassResolver final : public Resolver {
 public:
  // The clock (cache ages) and the protector (every socket) outlive the resolver. Work runs on
  // strands of `ex`; no call blocks a thread of it beyond a stat of the server sources.
  BypassResolver(util::Executor ex, util::Clock& clock, const SocketProtector& protector,
                 DnsServerSources sources, BypassResolverOptions options = {});
  // Ends the lookups still running; their waiters get an error.
  ~BypassResolver() override;
  BypassResolver(const BypassResolver&) = delete;
  BypassResolver& operator=(const BypassResolver&) = delete;

  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(
      util::Context ctx, std::string host) override;

  // Drops every cached answer (the network changed).
  void clearCache();

 private:
  struct Shared;
  class Lookup;

  util::Executor ex_;
  const SocketProtector& protector_;
  DnsServerDiscovery discovery_;
  BypassResolverOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace net
