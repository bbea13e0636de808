// The pcb guards: frees lwIP makes without telling the connection are still reported to it, and
// the owner check tells a live pcb of a connection from anything else.
#include <gtest/gtest.h>

#include "core/stack/adapter_state.h"
#include "core/stack/errors.h"
#include "core/stack/guards.h"
#include "core/stack/pcb_guard.h"
#include "core/stack/stack_fixture.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace stacktest {
namespace {

class PcbGuardTest : public StackFixture {
 protected:
  // The live pcb of the flow (found by its ports), or null.
  static tcp_pcb* pcbOf(const AppFlow& f) {
    for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
      if (p->local_port == f.dport && p->remote_port == f.sport) return p;
    }
    return nullptr;
  }
};

TEST_F(PcbGuardTest, OwnerCheckKnowsOnlyTheConnectionsOwnCell) {
  AppFlow f = open({44, 44, 44, 44}, 443);
  stack::detail::StackLock sl;
  tcp_pcb* pcb = pcbOf(f);
  ASSERT_NE(pcb, nullptr);
  void* cell = pcb->callback_arg;
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(stack::t2s_tcp_pcb_owner(pcb, cell), 1);
  stack::KeyCell other;
  EXPECT_EQ(stack::t2s_tcp_pcb_owner(pcb, &other), 0);
  EXPECT_EQ(stack::t2s_tcp_pcb_owner(nullptr, cell), 0);
  tcp_pcb notInLwip{};
  EXPECT_EQ(stack::t2s_tcp_pcb_owner(&notInLwip, cell), 0);
}

TEST_F(PcbGuardTest, SilentFreeIsReportedToTheConnectionWithItsCode) {
  struct Case {
    const char* name;
    bool shutReceive;  // the receive side was closed before the free
    const char* error;
    std::atomic<std::int64_t> stack::GuardCounters::*counter;
    bool resetsFlow;
  };
  const Case cases[] = {
      {"any other path", false, "connection freed by lwip (owned pcb)",
       &stack::GuardCounters::ownedFree, true},
      {"after receive closed", true, "connection closed by lwip (rx-closed silent free)",
       &stack::GuardCounters::rxClosedFree, false},
  };
  std::uint16_t port = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFlow f = open({45, 45, 45, 45}, port++);
    auto conn = tcpH->accepted.back().conn;
    std::optional<util::Error> hooked;
    conn->OnReset([&](const util::Error& e) { hooked = e; });
    const auto before = (stack::guards().*c.counter).load();
    {
      stack::detail::StackLock sl;
      tcp_pcb* pcb = pcbOf(f);
      ASSERT_NE(pcb, nullptr);
      if (c.shutReceive) tcp_shutdown(pcb, 1, 0);
      // lwIP ends the pcb without calling the connection's error callback.
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
    }
    drain();
    EXPECT_EQ((stack::guards().*c.counter).load(), before + 1);
    EXPECT_EQ(conn->state(), stack::tcpConnState::kErrored);
    // The connection no longer touches the pcb: these must not reach lwIP.
    conn->Abort();
    EXPECT_FALSE(write(conn, text("x")));
    Bytes got;
    auto r = read(conn, got);
    ASSERT_FALSE(r);
    if (c.resetsFlow) {
      EXPECT_TRUE(r.error().is(stack::errAppReset()));
      ASSERT_TRUE(hooked.has_value());
      EXPECT_EQ(hooked->text().rfind(c.error, 0), 0u) << hooked->text();
    } else {
      EXPECT_FALSE(hooked.has_value());
    }
  }
}

TEST_F(PcbGuardTest, CallbackForAPcbNoConnectionOwnsResetsIt) {
  AppFlow f = open({46, 46, 46, 46}, 443);
  auto conn = tcpH->accepted.back().conn;
  const auto before = stack::guards().orphanPcb.load();
  {
    stack::detail::StackLock sl;
    tcp_pcb* pcb = pcbOf(f);
    ASSERT_NE(pcb, nullptr);
    // The registry forgets the connection while lwIP still calls back for its pcb.
    auto* cell = static_cast<stack::KeyCell*>(pcb->callback_arg);
    stack::detail::unregisterTcp(cell->key, conn.get());
  }
  send(f, text("late data"));
  absorb(f, false);
  EXPECT_TRUE(f.gotRst);
  EXPECT_EQ(stack::guards().orphanPcb.load(), before + 1);
}

}  // namespace
}  // namespace stacktest
