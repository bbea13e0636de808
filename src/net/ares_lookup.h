// One c-ares lookup of a name's A and AAAA records, driven by Asio: c-ares tells which of its
// sockets it waits on (its socket-state callback) and when its next timeout falls due; a
// descriptor wait per socket and one timer on the lookup's strand call it back, so no thread ever
// blocks in c-ares. Every socket c-ares uses is opened by the socket protector (c-ares' socket
// functions), so no query leaves without the mark.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/dns_servers.h"
#include "net/protector.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/result.h"

namespace net {

struct AresAnswer {
  std::vector<boost::asio::ip::address> addresses;  // IPv4 ones first, never empty
  util::Duration ttl{};                             // the shortest TTL among the records
};

struct AresLookupOptions {
  util::Duration timeout = std::chrono::seconds(2);  // per try of one server
  int tries = 2;
};

class AresLookup {
 public:
  using Done = std::function<void(util::Result<AresAnswer>)>;

  // Starts resolving `name` (a checked host name, no IP literal) by asking `servers` in order.
  // `done` runs once, on the lookup's strand, with the answer or a "lookup NAME: ..." error.
  // The protector outlives the lookup; the lookup keeps itself alive until `done` has run.
  static std::shared_ptr<AresLookup> start(const util::Executor& ex,
                                           const SocketProtector& protector, std::string name,
                                           std::vector<DnsServer> servers,
                                           AresLookupOptions options, Done done);
  virtual ~AresLookup() = default;

  // Ends the lookup and closes its sockets; `done` gets `reason` unless the answer came first.
  virtual void cancel(util::Error reason) = 0;
};

}  // namespace net
