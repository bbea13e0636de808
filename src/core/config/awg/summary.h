// What a configuration turns on, in the words of the route log: the AmneziaWG version its
// features need, the feature list, and the warnings about messages the path MTU will fragment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config/awg/config.h"

namespace config::awg {

struct awgSummary {
  std::string Version;
  bool Junk = false;
  bool Padding = false;
  bool Headers = false;
  bool HeaderProt = false;
  bool Trailers = false;
  bool NoCookies = false;
  int Signatures = 0;
  std::int64_t MTU = 0;

  // "junk, padding, ..." or "no obfuscation".
  std::string features() const;
};

awgSummary awgSummarize(const awgConfig& cfg);

// Warning lines for every padded message that will not fit a 1500-byte path in one IP packet.
std::vector<std::string> awgPathMTUNotes(const awgConfig& cfg);

// The route selection block of the route log for this single-peer route. `firstHop` is the
// endpoint dialed (empty when unknown); `resolvedFrom` the host name it was resolved from.
std::vector<std::string> awgRouteSelectionBlock(const awgSummary& s, const std::string& firstHop,
                                                const std::string& resolvedFrom);
// The reason of the route decision record: "single peer, " + features.
std::string awgRouteDecisionReason(const awgSummary& s);

}  // namespace config::awg
