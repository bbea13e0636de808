// A dialer that maps the test's host names onto loopback ports and records every dial, so URLs
// with real names (and redirects between them) reach servers the test started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/env.h"
#include "net/tcp_dialer.h"
#include "test_support.h"

namespace testing_support {

// Names the test's URLs use, mapped onto loopback ports; every dial is recorded.
class MapDialer final : public net::StreamDialer {
 public:
  explicit MapDialer(std::map<std::string, std::uint16_t> ports)
      : ports_(std::move(ports)), inner_(net::Env::process()) {}
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination to) override {
    auto key = to.hostPort();
    {
      std::lock_guard lock(mu);
      dialed.push_back(key);
    }
    cv.notify_all();
    auto it = ports_.find(key);
    if (it == ports_.end()) co_return util::fail("no such test host: " + key);
    auto d = inner_.DialStream(ctx, dest("127.0.0.1:" + std::to_string(it->second)));
    co_return co_await std::move(d);
  }
  std::vector<std::string> dials() {
    std::lock_guard lock(mu);
    return dialed;
  }
  // Waits at most `limit` until `n` dials were made.
  bool waitDials(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return dialed.size() >= n; });
  }

 private:
  std::map<std::string, std::uint16_t> ports_;
  net::TCPDialer inner_;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> dialed;
};

}  // namespace testing_support
