#include "engines/xray/fake_engine.h"

#include <cstring>
#include <deque>

#include "engines/xray/errors.h"

namespace engines::xray {

struct FakeEngine::State {
  mutable std::mutex mu;
  std::map<std::string, OutboundScript> scripts;
  std::vector<ObservatoryMember> members;
  std::map<std::string, int> dials;
  std::weak_ptr<XrayInstance> last;

  OutboundScript script(const std::string& tag) const {
    std::lock_guard lock(mu);
    auto it = scripts.find(tag);
    return it == scripts.end() ? OutboundScript{} : it->second;
  }
  void countDial(const std::string& tag) {
    std::lock_guard lock(mu);
    ++dials[tag];
  }
};

namespace {

// An in-memory stream that behaves as the script says.
class ScriptConn final : public net::StreamConn {
 public:
  ScriptConn(util::Executor ex, OutboundScript script)
      : ex_(std::move(ex)), script_(std::move(script)) {}

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      std::shared_ptr<util::Signal> wait;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return util::fail("use of closed network connection");
        if (script_.mode == OutboundScript::Mode::kReset)
          co_return util::fail(
              util::Error("read: connection reset by peer", util::ErrorFlag::kResetsFlow));
        if (!data_.empty()) {
          std::size_t n = std::min(buf.size(), data_.size());
          std::copy_n(data_.begin(), n, buf.begin());
          data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (ended_) co_return std::size_t{0};
        wait = util::Signal::make(ex_);
        waiter_ = wait;
      }
      auto waiting = wait->wait();
      co_await std::move(waiting);
    }
  }

  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || writeClosed_) co_return util::fail("write: use of closed network connection");
      std::size_t take = 0;
      switch (script_.mode) {
        case OutboundScript::Mode::kAnswer:
          take = data.size();
          break;
        case OutboundScript::Mode::kSilentAfter:
          take = std::min(data.size(),
                          script_.silentAfterBytes - std::min(script_.silentAfterBytes, echoed_));
          break;
        default:
          break;
      }
      data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      echoed_ += take;
      wake = std::move(waiter_);
    }
    if (wake) wake->fire();
    co_return util::Result<void>{};
  }

  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(mu_);
      writeClosed_ = true;
      // Only an echo passes the end back; a silent node keeps its side open.
      if (script_.mode == OutboundScript::Mode::kAnswer) ended_ = true;
      wake = std::move(waiter_);
    }
    if (wake) wake->fire();
    return {};
  }
  void Close() override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = std::move(waiter_);
    }
    if (wake) wake->fire();
  }

 private:
  util::Executor ex_;
  OutboundScript script_;
  std::mutex mu_;
  std::deque<std::uint8_t> data_;
  std::size_t echoed_ = 0;
  bool ended_ = false;
  bool writeClosed_ = false;
  bool closed_ = false;
  std::shared_ptr<util::Signal> waiter_;
};

// Datagrams come back from where they went when the script answers UDP.
class ScriptPacketConn final : public net::PacketConn {
 public:
  ScriptPacketConn(util::Executor ex, util::Clock& clock, bool answers)
      : ex_(std::move(ex)), clock_(clock), answers_(answers) {}

  util::Task<util::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    for (;;) {
      std::shared_ptr<util::Signal> wait;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return util::fail("use of closed network connection");
        if (!queue_.empty()) {
          auto [payload, from] = std::move(queue_.front());
          queue_.pop_front();
          std::size_t n = std::min(buf.size(), payload.size());
          std::memcpy(buf.data(), payload.data(), n);
          co_return net::Datagram{n, from};
        }
        if (deadline_ && clock_.now() >= *deadline_)
          co_return util::fail(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
        wait = util::Signal::make(ex_);
        waiter_ = wait;
        if (deadline_) {
          std::weak_ptr<util::Signal> weak = wait;
          timer_ = clock_.schedule(*deadline_ - clock_.now(), [weak] {
            if (auto s = weak.lock()) s->fire();
          });
        }
      }
      auto waiting = wait->wait();
      co_await std::move(waiting);
    }
  }

  util::Task<util::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                                net::Destination to) override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return util::fail("use of closed network connection");
      if (answers_) queue_.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), to);
      wake = std::move(waiter_);
    }
    if (wake) wake->fire();
    co_return data.size();
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(mu_);
      deadline_ = when;
      wake = std::move(waiter_);
    }
    if (wake) wake->fire();
  }

  void Close() override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = std::move(waiter_);
      if (timer_) timer_->cancel();
    }
    if (wake) wake->fire();
  }

 private:
  util::Executor ex_;
  util::Clock& clock_;
  bool answers_;
  std::mutex mu_;
  std::deque<std::pair<std::vector<std::uint8_t>, net::Destination>> queue_;
  std::optional<util::TimePoint> deadline_;
  std::shared_ptr<util::Timer> timer_;
  bool closed_ = false;
  std::shared_ptr<util::Signal> waiter_;
};

class ScriptedHandler final : public OutboundHandler {
 public:
  ScriptedHandler(std::string tag, std::shared_ptr<FakeEngine::State> state, util::Executor ex,
                  util::Clock& clock)
      : tag_(std::move(tag)), state_(std::move(state)), ex_(std::move(ex)), clock_(clock) {}
  const std::string& Tag() const override { return tag_; }

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context ctx, std::shared_ptr<Session> session, net::Destination) override {
    session->pushOutbound(tag_);
    state_->countDial(tag_);
    auto script = state_->script(tag_);
    if (script.mode == OutboundScript::Mode::kError) {
      auto e = engineError(script.errorKind, script.errorText);
      session->SubmitError(e);
      co_return util::fail(e);
    }
    if (script.mode == OutboundScript::Mode::kAnswer && script.after > util::Duration::zero()) {
      auto sleeping = clock_.sleep(ctx, script.after);
      auto slept = co_await std::move(sleeping);
      if (!slept) {
        session->SubmitError(slept.error());
        co_return util::fail(slept.error());
      }
    }
    co_return std::shared_ptr<net::StreamConn>(std::make_shared<ScriptConn>(ex_, script));
  }

  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context, std::shared_ptr<Session> session, net::Destination) override {
    session->pushOutbound(tag_);
    state_->countDial(tag_);
    auto script = state_->script(tag_);
    if (script.mode == OutboundScript::Mode::kError) {
      auto e = engineError(script.errorKind, script.errorText);
      session->SubmitError(e);
      co_return util::fail(e);
    }
    co_return std::shared_ptr<net::PacketConn>(
        std::make_shared<ScriptPacketConn>(ex_, clock_, script.udpAnswers));
  }

 private:
  std::string tag_;
  std::shared_ptr<FakeEngine::State> state_;
  util::Executor ex_;
  util::Clock& clock_;
};

}  // namespace

FakeEngine::FakeEngine() : s_(std::make_shared<State>()) {}
FakeEngine::~FakeEngine() = default;

void FakeEngine::setScript(const std::string& tag, OutboundScript s) {
  std::lock_guard lock(s_->mu);
  s_->scripts[tag] = std::move(s);
}

void FakeEngine::setMembers(std::vector<ObservatoryMember> members) {
  std::lock_guard lock(s_->mu);
  s_->members = std::move(members);
}

int FakeEngine::dials(const std::string& tag) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->dials.find(tag);
  return it == s_->dials.end() ? 0 : it->second;
}

std::shared_ptr<XrayInstance> FakeEngine::lastInstance() const {
  std::lock_guard lock(s_->mu);
  return s_->last.lock();
}

util::Result<std::shared_ptr<Instance>> FakeEngine::CreateInstance(std::string_view json,
                                                                   InstanceOptions options) {
  auto config = loadConfig(json);
  if (!config) return util::fail(config.error());
  auto state = s_;
  if (!options.observatory) {
    options.observatory = [state] {
      std::lock_guard lock(state->mu);
      return state->members;
    };
  }
  HandlerFactory factory =
      [state](const OutboundConfig& o,
              const BuildEnv& env) -> util::Result<std::shared_ptr<OutboundHandler>> {
    return std::shared_ptr<OutboundHandler>(
        std::make_shared<ScriptedHandler>(o.tag, state, env.executor, *env.clock));
  };
  auto inst = XrayInstance::create(std::move(*config), std::move(options), factory);
  if (!inst) return util::fail(inst.error());
  {
    std::lock_guard lock(s_->mu);
    s_->last = *inst;
  }
  return std::shared_ptr<Instance>(*inst);
}

util::Result<void> FakeEngine::TestBuildOutbound(const Json& outbound, InstanceOptions) {
  auto o = loadOutbound(outbound, 0);
  if (!o) return util::fail(o.error());
  auto script = s_->script(o->tag);
  if (script.mode == OutboundScript::Mode::kError)
    return util::fail(engineError(script.errorKind, script.errorText));
  return {};
}

}  // namespace engines::xray
