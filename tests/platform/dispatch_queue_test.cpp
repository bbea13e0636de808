#include "platform/dispatch_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueueTest, RunsInOrderAndSyncWaits) {
  DispatchQueue q("test");
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) q.async([&seen, i] { seen.push_back(i); });
  bool onQueue = false;
  q.sync([&] { onQueue = q.isCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The last owner may drop the queue from one of its own tasks (a provider torn down from its
// queue): the task finishes and the thread ends on its own, touching nothing freed.
TEST(DispatchQueueTest, DestroyedFromItsOwnTask) {
  auto q = std::make_unique<DispatchQueue>("self");
  std::promise<void> done;
  auto finished = done.get_future();
  DispatchQueue* raw = q.get();
  raw->async([&q, &done] {
    q.reset();
    done.set_value();
  });
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(q, nullptr);
}

}  // namespace
}  // namespace platform
