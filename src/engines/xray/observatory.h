// The observatory: probes each subject outbound with an HTTP GET of the probe URL through it,
// every probe interval, and keeps a member record per subject (alive when the answer was 204,
// the delay of the last good probe, consecutive failures, and the load measure over the last
// `sampling` probes). Balancers with leastPing and leastLoad read the members. It is a feature of
// its instance and ends with it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engines/xray/engine.h"

namespace engines::xray {

// The load measure of `m` over its kept probes (nullopt: a failed one).
void measureLoad(const std::deque<std::optional<std::int64_t>>& kept, ObservatoryMember& m);

class Observatory final : public Feature, public std::enable_shared_from_this<Observatory> {
 public:
  struct Options {
    std::vector<std::string> subjectSelector;  // outbound tag prefixes
    std::string probeURL;                      // plain http
    util::Duration interval = std::chrono::seconds(60);
    util::Duration timeout = std::chrono::seconds(5);
    // Probes kept per member for its load measure: the burstObservatory's sampling; 1 for the
    // observatory.
    int sampling = 1;
  };

  Observatory(std::weak_ptr<Instance> instance, util::Executor ex, util::Clock& clock,
              Options options);

  // Starts the probe loop on the executor: a round at once, then one per interval.
  void start();
  void Close() override;

  // The members, alive first, then by delay.
  std::vector<ObservatoryMember> members() const;
  // One round over the current subjects (the loop's step; tests call it directly).
  util::Task<void> probeRound();

 private:
  util::Task<void> loop();
  util::Task<bool> probe(std::shared_ptr<Instance> inst, std::string tag, std::int64_t* delayMs);
  std::vector<std::string> subjects(const Instance& inst) const;

  std::weak_ptr<Instance> instance_;
  util::Executor ex_;
  util::Clock& clock_;
  Options options_;
  util::Context ctx_;
  mutable std::mutex mu_;
  std::map<std::string, ObservatoryMember> members_;
  // Per member, the last `sampling` probes: the delay of a good one, nullopt for a failed one.
  std::map<std::string, std::deque<std::optional<std::int64_t>>> samples_;
};

}  // namespace engines::xray
