#include "net/env.h"

#include <mutex>

#include "net/bypass_resolver.h"
#include "util/runtime.h"

namespace net {

namespace {

std::mutex& resolverMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Leaked on purpose, like the runtime: lookups may still finish while the process exits.
std::shared_ptr<Resolver>& resolverSlot() {
  static auto* slot = new std::shared_ptr<Resolver>();
  return *slot;
}

}  // namespace

Env Env::process() {
  auto& rt = util::Runtime::global();
  return Env{rt.executor(), &rt.clock(), &SocketProtector::global(), processResolver()};
}

std::shared_ptr<Resolver> processResolver() {
  std::lock_guard lock(resolverMutex());
  auto& slot = resolverSlot();
  if (!slot) {
    // No state folder known here: the servers come from resolved or /etc/resolv.conf as they are.
    auto& rt = util::Runtime::global();
    slot = std::make_shared<BypassResolver>(rt.executor(), rt.clock(), SocketProtector::global(),
                                            DnsServerSources{});
  }
  return slot;
}

void setProcessResolver(std::shared_ptr<Resolver> r) {
  std::shared_ptr<Resolver> old;
  {
    std::lock_guard lock(resolverMutex());
    old = std::exchange(resolverSlot(), std::move(r));
  }
  // The one replaced ends its lookups outside the lock.
}

}  // namespace net
