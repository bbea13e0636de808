// Name resolution for the core's own connections. On Linux the system resolver follows
// resolv.conf, which the host points at the tunnel's DNS, so the core never uses it: every name
// it resolves for its own sockets goes through a resolver like this one, whose queries leave
// through the socket protector to the physical network's DNS servers.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>
#include <vector>

#include "util/async.h"
#include "util/context.h"
#include "util/result.h"

namespace net {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` (IPv4 ones first), never empty on success. An IP literal comes back
  // as itself without a query. Ends early with the context's error.
  virtual util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(
      util::Context ctx, std::string host) = 0;
};

}  // namespace net
