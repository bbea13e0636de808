// What a transport or an engine needs of its surroundings, handed over as one bundle: where its
// work runs, its clock, the door its sockets go through and the resolver for its names. Tests and
// a second engine instance build their own instead of reaching for process-wide objects.
#pragma once

#include <memory>

#include "net/protector.h"
#include "net/resolver.h"
#include "util/async.h"
#include "util/clock.h"

namespace net {

struct Env {
  util::Executor executor;
  util::Clock* clock = nullptr;                // outlives everything built with this bundle
  const SocketProtector* protector = nullptr;  // the same
  std::shared_ptr<Resolver> resolver;

  // The process's bundle: the global runtime's executor and clock, the global protector and the
  // process resolver.
  static Env process();
};

// The resolver the process bundle carries. The host installs the bypass resolver at start; until
// then (and in tools without a tunnel) it resolves through the system's configuration read at
// first use, still over protected sockets.
std::shared_ptr<Resolver> processResolver();
void setProcessResolver(std::shared_ptr<Resolver> r);

}  // namespace net
