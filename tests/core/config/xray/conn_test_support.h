// A transport stand-in for the connection tests: an xrayConnHost over a FakeEngine instance on a
// ManualClock that records the evidence it is handed, and a leg selector that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/config/xray/conn_host.h"
#include "engines/xray/fake_engine.h"
#include "net/protector.h"

namespace config::xray::testing {

struct Failure {
  std::string leg, why, cause;
  bool operator==(const Failure&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Failure& f) {
  return o << "{" << f.leg << ", " << f.why << ", " << f.cause << "}";
}

struct Suspect {
  std::string leg, kind, why;
  bool operator==(const Suspect&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Suspect& s) {
  return o << "{" << s.leg << ", " << s.kind << ", " << s.why << "}";
}

class TestSelector final : public legSelector {
 public:
  explicit TestSelector(util::Executor ex) : ex_(std::move(ex)) {}
  util::Task<util::Result<void>> gate(util::Context ctx, bool udp, bool noSpread) override {
    gates.push_back(udp);
    if (hold) {
      auto wait = hold->wait();
      co_await std::move(wait);
    }
    if (refuse) co_return util::fail(*refuse);
    co_return util::Result<void>{};
  }
  void onEarlySilence(const std::string& leg) override { early.push_back(leg); }
  void onSuspect(const std::string& leg, std::string_view kind, const std::string& reason,
                 util::TimePoint) override {
    suspects.push_back({leg, std::string(kind), reason});
  }

  util::Executor ex_;
  std::optional<util::Error> refuse;
  std::shared_ptr<util::Signal> hold;  // set: gates wait for it
  std::vector<bool> gates;
  std::vector<std::string> early;
  std::vector<Suspect> suspects;
};

class TestHost final : public xrayConnHost {
 public:
  TestHost(util::ManualClock& clock, util::Executor ex)
      : clock_(clock), ex_(std::move(ex)), ft_(xrayFlowTable::create(clock)) {}

  xrayConnView view() const override { return v; }
  std::shared_ptr<xrayFlowTable> flows() override { return ft_; }
  util::Clock& clock() override { return clock_; }
  util::Executor executor() override { return ex_; }
  void noteLegFailure(const std::shared_ptr<engines::xray::Instance>&, const std::string& leg,
                      const std::string& why, std::string_view cause) override {
    failures.push_back({leg, why, std::string(cause)});
  }
  void noteLegSuccess(const std::shared_ptr<engines::xray::Instance>&,
                      const std::string& leg) override {
    answered[leg] = clock_.now();
  }
  bool legAnsweredSince(const std::string& leg, util::TimePoint since) override {
    auto it = answered.find(leg);
    return it != answered.end() && it->second >= since;
  }
  bool drainSilentCarriers(const std::string& leg) override {
    drained.push_back(leg);
    return true;
  }
  void resetRedials() override { ++redialResets; }
  void logOutboundError(const std::string& text) override { outboundErrors.push_back(text); }
  void poolLog(const std::string& line) override { poolLines.push_back(line); }
  std::string udpNeverCarried() const override { return {}; }

  xrayConnView v;
  std::vector<Failure> failures;
  std::map<std::string, util::TimePoint> answered;
  std::vector<std::string> drained;
  int redialResets = 0;
  std::vector<std::string> outboundErrors;
  std::vector<std::string> poolLines;

 private:
  util::ManualClock& clock_;
  util::Executor ex_;
  std::shared_ptr<xrayFlowTable> ft_;
};

// A plan over the given legs (tag, carrier shared, refuses UDP 443).
inline std::shared_ptr<xrayLegPlan> planOf(std::vector<std::tuple<std::string, bool, bool>> legs) {
  auto p = std::make_shared<xrayLegPlan>();
  for (auto& [tag, shared, no443] : legs) {
    xrayLeg l;
    l.tag = tag;
    l.kind = "vless";
    l.carrierShared = shared;
    l.udp443Refused = no443;
    l.order = static_cast<int>(p->legs.size());
    p->byTag[tag] = p->legs.size();
    p->legs.push_back(l);
  }
  if (!p->legs.empty()) p->defaultTag = p->legs.front().tag;
  return p;
}

// The io_context, clock and FakeEngine instance every connection test runs on.
class ConnFixture : public ::testing::Test {
 protected:
  void build(const char* config) {
    engines::xray::InstanceOptions o;
    o.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
    auto inst = engine_.CreateInstance(config, o);
    if (!inst) throw std::runtime_error(inst.error().text());
    inst_ = *inst;
    if (auto r = inst_->Start(); !r) throw std::runtime_error(r.error().text());
    host_ = std::make_shared<TestHost>(clock_, io_.get_executor());
    host_->v.inst = inst_;
    sel_ = std::make_shared<TestSelector>(io_.get_executor());
  }
  void attachSelector(std::shared_ptr<xrayLegPlan> plan) {
    host_->v.pooled = true;
    host_->v.plan = plan;
    host_->v.sel = sel_;
  }

  // Starts `task` and runs what is ready; the result arrives only once the task finishes.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(util::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, T v) {
      if (!e) out->emplace(std::move(v));
    });
    settle();
    return out;
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
  }
  void advance(util::Duration d) {
    clock_.advance(d);
    settle();
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  engines::xray::FakeEngine engine_;
  std::shared_ptr<engines::xray::Instance> inst_;
  std::shared_ptr<TestHost> host_;
  std::shared_ptr<TestSelector> sel_;
};

}  // namespace config::xray::testing
