// The process's selectors by connection epoch, the published-pins queue, and the router adapter.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <deque>

#include "core/config/legsel/sel_record.h"
#include "core/config/xray/leg_router.h"
#include "engines/xray/instance.h"

namespace config::legsel {

namespace {

struct regEntry {
  std::shared_ptr<legSelector> s;
  std::int64_t epoch = 0;
};

struct Registry {
  std::mutex mu;
  std::vector<regEntry> list;
  std::function<void(const std::string&)> closeHook;
};

Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void legSelRegister(const std::shared_ptr<legSelector>& s, std::int64_t epoch) {
  if (!s) return;
  auto& r = reg();
  std::lock_guard lk(r.mu);
  for (const auto& e : r.list) {
    if (e.s == s) return;
  }
  r.list.push_back({s, epoch});
}

void legSelUnregister(const legSelector* s) {
  std::shared_ptr<legSelector> keep;  // released after the registry's lock
  auto& r = reg();
  std::lock_guard lk(r.mu);
  for (auto it = r.list.begin(); it != r.list.end(); ++it) {
    if (it->s.get() == s) {
      keep = std::move(it->s);
      r.list.erase(it);
      break;
    }
  }
}

int legSelRegistered() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  return static_cast<int>(r.list.size());
}

void legSelCloseStale(std::int64_t epoch) {
  std::vector<std::shared_ptr<legSelector>> stale;
  {
    auto& r = reg();
    std::lock_guard lk(r.mu);
    for (const auto& e : r.list) {
      if (e.epoch != epoch) stale.push_back(e.s);
    }
  }
  for (const auto& s : stale) s->close("a newer connection replaced it");
}

void legSelCloseAll(const std::string& reason) {
  std::vector<regEntry> all;
  {
    auto& r = reg();
    std::lock_guard lk(r.mu);
    all.swap(r.list);
  }
  for (const auto& e : all) e.s->close(reason);
}

void legSelSetCloseHook(std::function<void(const std::string&)> hook) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.closeHook = std::move(hook);
}

void closeLegSelectors(const std::string& reason) {
  std::function<void(const std::string&)> hook;
  {
    auto& r = reg();
    std::lock_guard lk(r.mu);
    hook = r.closeHook;
  }
  if (hook) hook(reason);
  legSelCloseAll(reason);
}

void legSelCloseFor(const config::reconnect::liveTransport* transport, const std::string& reason) {
  if (transport == nullptr) return;
  std::vector<std::shared_ptr<legSelector>> hit;
  {
    auto& r = reg();
    std::lock_guard lk(r.mu);
    for (const auto& e : r.list) {
      auto* x = dynamic_cast<xrayLegSel*>(e.s.get());
      if (x != nullptr && x->transportOf() == transport) hit.push_back(e.s);
    }
  }
  for (const auto& s : hit) s->close(reason);
}

bool legSameRequired(std::string_view coreType, std::string_view configBytes,
                     const std::vector<std::string>& req) {
  if (coreType != "xray") return false;
  auto meta = config::xray::xrayLegsMetaOf(configBytes);
  return config::xray::xrayLegsSortedSet(meta.Required) == config::xray::xrayLegsSortedSet(req);
}

// --- published pins ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kPinsQueueMax = 16;

struct PinsQueue {
  std::mutex mu;
  std::deque<legPinsJob> jobs;
  bool draining = false;
  std::function<void(const legPinsJob&)> apply;
};

PinsQueue& pinsQueue() {
  static PinsQueue* q = new PinsQueue;
  return *q;
}

void drainPins() {
  auto& q = pinsQueue();
  for (;;) {
    legPinsJob job;
    std::function<void(const legPinsJob&)> apply;
    {
      std::lock_guard lk(q.mu);
      if (q.jobs.empty()) {
        q.draining = false;
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
      apply = q.apply;
    }
    if (!apply) continue;
    try {
      apply(job);
    } catch (...) {
      // One bad job must not stop the pins that follow it.
    }
  }
}

}  // namespace

void legPinsSetApplier(std::function<void(const legPinsJob&)> apply) {
  auto& q = pinsQueue();
  std::lock_guard lk(q.mu);
  q.apply = std::move(apply);
}

void legPinsPublish(legPinsJob job, const util::Executor& ex) {
  auto& q = pinsQueue();
  bool start = false;
  {
    std::lock_guard lk(q.mu);
    if (q.jobs.size() >= kPinsQueueMax) {
      legPinsJob old = std::move(q.jobs.front());
      q.jobs.pop_front();
      // The dropped job's news must not be lost: a death still gets its report, and a route
      // decision still gets logged when the newer snapshot has none of its own.
      job.died = job.died || old.died;
      if (!job.snap.Report && old.snap.Report && old.epoch == job.epoch) {
        job.snap.Report = true;
        job.snap.Decision = old.snap.Decision;
        job.snap.DecisionNote = old.snap.DecisionNote;
        job.snap.DecisionMs = old.snap.DecisionMs;
        job.snap.DecisionRace = old.snap.DecisionRace;
      }
    }
    q.jobs.push_back(std::move(job));
    if (!q.draining) {
      q.draining = true;
      start = true;
    }
  }
  if (start) boost::asio::post(ex, [] { drainPins(); });
}

std::vector<legPinsJob> legPinsPending() {
  auto& q = pinsQueue();
  std::lock_guard lk(q.mu);
  return {q.jobs.begin(), q.jobs.end()};
}

void legPinsResetForTest() {
  auto& q = pinsQueue();
  std::lock_guard lk(q.mu);
  q.jobs.clear();
  q.draining = false;
  q.apply = nullptr;
}

// --- router --------------------------------------------------------------------------------------

namespace {

class instanceRouter final : public legRouter {
 public:
  explicit instanceRouter(std::weak_ptr<engines::xray::Instance> inst) : r_(std::move(inst)) {}
  util::Result<void> SetOverrideTarget(const std::string& b, const std::string& leg) override {
    return r_.SetOverrideTarget(b, leg);
  }
  util::Result<std::string> GetOverrideTarget(const std::string& b) override {
    return r_.GetOverrideTarget(b);
  }
  util::Result<std::string> PickTag(std::string_view network, std::uint16_t port) override {
    return r_.PickTag(network, port);
  }

 private:
  config::xray::xrayLegRouter r_;
};

}  // namespace

std::shared_ptr<legRouter> legRouterOf(std::weak_ptr<engines::xray::Instance> instance) {
  return std::make_shared<instanceRouter>(std::move(instance));
}

}  // namespace config::legsel
