// The XHTTP watchdog's report through the stream's tracker in the request context: evidence for
// the live instance's selector only, contained when the context carries something else.
#include <gtest/gtest.h>

#include "conn_test_support.h"
#include "core/config/xray/err_tracker.h"
#include "core/config/xray/stream_conn.h"
#include "core/config/xray/xhttp_watchdog.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;
using testing::ConnFixture;
using testing::Suspect;

// The hook takes a request context and the time the request started, looks up the stream's tracker
// in the context and books a "watchdog" suspect with the selector. The cases differ in what the
// context holds under the tracker key, and sel_->suspects shows the result. A record needs a
// tracker with a leg, the host's live instance and a selector on the host; if one of these is
// missing, nothing is booked.
class XhttpWatchdogTest : public ConnFixture {
 protected:
  void SetUp() override {
    build(R"({"outbounds":[{"tag":"xh","protocol":"freedom"}]})");
    attachSelector(std::make_shared<xrayLegPlan>());
  }
  util::Context requestWith(std::shared_ptr<engines::xray::Instance> inst, std::string leg) {
    auto tracker = std::make_shared<xrayErrTracker>(host_, std::move(inst), std::move(leg),
                                                    "example.test:443", false, clock_.now());
    return util::Context::withValue(util::Context::background(), std::string(kXrayLegTrackerKey),
                                    tracker);
  }
};

TEST_F(XhttpWatchdogTest, BooksWatchdogEvidenceForTheLiveInstancesSelectorOnly) {
  const auto startedAt = clock_.now();
  // The 12.4s of manual time appears as 12s in the text. The trackers are made after this step, so
  // the duration can come only from startedAt.
  clock_.advance(12400ms);
  struct Case {
    const char* name;
    util::Context ctx;
    bool booked;
  };
  engines::xray::InstanceOptions o;
  o.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
  // Built from the same JSON and asked about the same tag xh, so the instance alone sets this case
  // apart from the booked one.
  auto other = engine_.CreateInstance(R"({"outbounds":[{"tag":"xh","protocol":"freedom"}]})", o);
  ASSERT_TRUE(other);
  const Case cases[] = {
      {"the live instance's stream", requestWith(inst_, "xh"), true},
      {"a stream without a leg", requestWith(inst_, ""), false},
      {"a stream of an instance no longer live", requestWith(*other, "xh"), false},
      {"no tracker", util::Context::background(), false},
      {"something else under the key",
       util::Context::withValue(util::Context::background(), std::string(kXrayLegTrackerKey),
                                std::string("not a tracker")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sel_->suspects.clear();
    xrayXHTTPWatchdogHook(c.ctx, startedAt);
    if (c.booked) {
      EXPECT_EQ(sel_->suspects,
                (std::vector<Suspect>{{"xh", "watchdog",
                                       "a request on an established XHTTP connection heard nothing "
                                       "from the node for 12s \u2014 its watchdog closed the "
                                       "pooled connection"}}));
    } else {
      EXPECT_TRUE(sel_->suspects.empty());
    }
  }
  // Without a selector nothing is booked.
  host_->v.sel = nullptr;
  // sel_ still holds the selector that the host has let go, so its list can show a record booked
  // by mistake.
  sel_->suspects.clear();
  xrayXHTTPWatchdogHook(requestWith(inst_, "xh"), startedAt);
  EXPECT_TRUE(sel_->suspects.empty());
  (*other)->Close();
}

}  // namespace
}  // namespace config::xray
