// FakeEngine: the engine's interfaces over scripted outbounds, for deterministic tests of the
// layers above the engine. Configurations load as in the real engine (same loader, same router
// with overrides and balancers); each outbound's behaviour comes from a script instead of a
// protocol, and observatory members are injected. Time-driven scripts run on the instance's clock,
// so under ManualClock they advance only when the test advances time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engines/xray/engine.h"
#include "engines/xray/errors.h"
#include "engines/xray/instance.h"

namespace engines::xray {

struct OutboundScript {
  enum class Mode {
    kAnswer,       // the dial completes after `after` and the stream echoes what it gets
    kNeverAnswer,  // the dial completes; nothing ever comes back
    kReset,        // the dial completes; the first read fails with a reset
    kError,        // the dial fails with `errorText`
    kSilentAfter,  // echoes `silentAfterBytes` bytes, then nothing
  };
  Mode mode = Mode::kAnswer;
  util::Duration after{0};
  std::string errorText = "scripted failure";
  ErrorKind errorKind = ErrorKind::kOther;
  std::size_t silentAfterBytes = 0;
  bool udpAnswers = true;  // datagrams come back from their destination
};

class FakeEngine final : public Engine {
 public:
  FakeEngine();
  ~FakeEngine() override;
  // Outbounds without a script answer at once.
  void setScript(const std::string& tag, OutboundScript s);
  // Members every new instance's observatory reports (until the test sets others on it).
  void setMembers(std::vector<ObservatoryMember> members);
  // Dials each tag saw, across instances.
  int dials(const std::string& tag) const;
  std::shared_ptr<XrayInstance> lastInstance() const;

  util::Result<std::shared_ptr<Instance>> CreateInstance(std::string_view json,
                                                         InstanceOptions options) override;
  util::Result<void> TestBuildOutbound(const Json& outbound, InstanceOptions options) override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace engines::xray
