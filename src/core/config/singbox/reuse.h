// The engine reuse store and the retained instance: a configuration parsed again within 30 s of
// its build (the tunnel's client right after the connectivity check's) takes the running
// instance instead of starting a second engine, which would race every leg again. One entry,
// taken once; only in desktop extension mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config/transport.h"
#include "util/clock.h"
#include "util/result.h"

namespace config::singbox {

// What a parked instance offers the next parse of the same configuration.
struct sbReuseEntry {
  std::string key;
  std::shared_ptr<void> instance;  // the transport that runs it, held while parked
  std::string firstHop;
  std::function<util::Result<TransportPairRef>()> pairMaker;
  util::TimePoint expires{};
};

// The process kind: the host that runs the tunnel as the desktop client's extension turns this
// on once at start.
void setDesktopExtension(bool on);
bool desktopExtension();

// Replaces the single entry; it expires 30 s after `now`. Nothing outside desktop mode.
void sbReusePut(sbReuseEntry entry, util::TimePoint now);
// Always empties the store; the entry only when its key is `key`, it has not expired, it has an
// instance and a pair maker, and the instance is still the retained live one.
std::optional<sbReuseEntry> sbReuseTake(const std::string& key, util::TimePoint now);
// Empties the store (a network change: a parked instance was built for the old network).
void ClearSingboxReuse();

// The live instance the store may hand out; the previous one is dropped (closed by its owner).
void retainInstance(std::shared_ptr<void> instance);
// Forgets the retained instance (the session ended).
void closeAbandonedBox();

}  // namespace config::singbox
