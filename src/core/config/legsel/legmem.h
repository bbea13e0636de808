// The leg memory: a small file in the state folder that remembers, per network, which legs were
// good lately, how fast they answered, and which died and must cool down before they are tried
// first again. Every selector of the process shares one store per file, and later runs inherit
// the file.
//
// Every operation takes the store's mutex, re-reads the file, changes what it must and writes it
// back, so two stores can never lose each other's notes within a process as long as they are the
// same store: legMemStoreAt hands out one store per path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/legsel/types.h"
#include "util/clock.h"

namespace config::legsel {

inline constexpr std::string_view kLegMemFileName = "quill-legmem";
inline constexpr std::size_t kLegMemMaxBytes = 8192;
inline constexpr std::size_t kLegMemMaxNets = 8;
inline constexpr std::size_t kLegMemMaxLegs = 16;
inline constexpr std::size_t kLegMemMaxKey = 48;

struct legMemEntry {
  std::string i;       // leg key
  std::int64_t g = 0;  // last success, Unix ms
  std::int64_t t = 0;  // time to first byte of that success, ms
  std::int64_t d = 0;  // last death, Unix ms
  std::string c;       // dead cause
  int n = 0;           // deaths in a row
};

struct legMemNet {
  std::string k;
  std::vector<legMemEntry> l;  // most recently noted first
};

struct legMemHandoff {
  std::string pool, tag, udp, k;
  std::int64_t ts = 0;
};

struct legMemState {
  std::vector<legMemNet> nets;  // most recently used first
  std::optional<legMemHandoff> h;
};

// The key a leg is stored under: its id when short and plain, else "#" and its hash.
std::string legMemLegKey(std::string_view id);
// A network key the store accepts: 1 to 48 bytes without blanks, quotes, markup or non-ASCII.
bool legMemValidNetKey(std::string_view key);
// A dead cause the file keeps.
bool legMemKnownCause(std::string_view cause);
// How long a leg that died `n` times in a row cools on a network.
util::Duration legMemCooling(int n, bool privateNet);

// Decodes the file; nullopt for a file over the size limit, another version or broken JSON.
std::optional<legMemState> legMemDecode(std::string_view bytes);
// Repairs or drops what a file (or an older write) may hold; `writing` also drops stale entries
// and hand-off records that are out of time. `nowMs` is Unix ms.
void legMemClean(legMemState& s, std::int64_t nowMs, bool writing);
// The file's bytes: `s` is cleaned for writing, then trimmed from the oldest end (the last leg of
// the last net, then the hand-off record) until its JSON fits the limit; `s` is left as written.
std::string legMemEncode(legMemState& s, std::int64_t nowMs);

class legMemStore final : public legMemory {
  struct Key {};

 public:
  // Use legMemStoreAt; the constructor is public only for make_shared.
  legMemStore(Key, std::string path, const util::Clock& clock);

  legMemOrder order(const std::string& netKey,
                    const std::vector<config::xray::xrayLeg>& legs) override;
  void noteGood(const std::string& netKey, const std::string& id, Duration ttfb) override;
  void noteLight(const std::string& netKey, const std::string& id, Duration ttfb) override;
  void noteBulk(const std::string& netKey, const std::string& id, Duration ttfb) override;
  void noteDead(const std::string& netKey, const std::string& id,
                const std::string& cause) override;

  const std::string& path() const { return path_; }
  // A copy of what the store holds after reading the file again.
  legMemState snapshot();

 private:
  friend std::shared_ptr<legMemStore> legMemStoreAt(const std::string& stateDir,
                                                    const util::Clock& clock);
  enum class Kind { kGood, kLight, kBulk };
  void noteSuccess(const std::string& netKey, const std::string& id, Duration ttfb, Kind kind);
  void loadLocked();
  void saveLocked();
  std::int64_t nowMs() const;

  const std::string path_;
  const util::Clock& clock_;
  std::mutex mu_;
  legMemState mem_;
  bool writeFailed_ = false;  // the file is behind the memory: trust the memory
};

// The store of the file "quill-legmem" in `stateDir`, shared by every caller that names the same
// file while any of them holds it. The clock is the first caller's and must outlive the store.
std::shared_ptr<legMemStore> legMemStoreAt(const std::string& stateDir, const util::Clock& clock);

}  // namespace config::legsel
