#include "proto/mux/client.h"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace proto::mux {

using util::Result;
using util::Task;

util::Result<void> validate(const MuxSettings& s) {
  if (s.concurrency == 0 || s.concurrency < -1 || s.concurrency > 1024) {
    return util::fail("mux: concurrency must be -1 or 1 to 1024");
  }
  if (s.xudpConcurrency < -1 || s.xudpConcurrency > 1024) {
    return util::fail("mux: xudpConcurrency must be -1 to 1024");
  }
  if (s.xudpProxyUDP443 != "reject" && s.xudpProxyUDP443 != "allow" &&
      s.xudpProxyUDP443 != "skip") {
    return util::fail("mux: xudpProxyUDP443 must be \"reject\", \"allow\" or \"skip\"");
  }
  return {};
}

UdpRoute udpRoute(const MuxSettings& s, const net::Destination& dest) {
  if (!s.enabled) return UdpRoute::kWithoutMux;
  if (dest.port == 443) {
    if (s.xudpProxyUDP443 == "reject") return UdpRoute::kRejected;
    if (s.xudpProxyUDP443 == "skip") return UdpRoute::kWithoutMux;
  }
  if (s.xudpConcurrency < 0) return UdpRoute::kWithoutMux;
  if (s.xudpConcurrency > 0) return UdpRoute::kOwnCarriers;
  // UDP follows TCP: without mux when TCP is without it.
  return s.concurrency < 0 ? UdpRoute::kWithoutMux : UdpRoute::kSharedCarriers;
}

namespace {

constexpr std::string_view kWorkerSeenKey = "proto.mux.worker-seen";

void tellWorker(const util::Context& ctx, const std::shared_ptr<Worker>& w) {
  const std::any* v = ctx.value(kWorkerSeenKey);
  if (!v) return;
  if (const auto* seen = std::any_cast<WorkerSeen>(v); seen && *seen) (*seen)(w);
}

}  // namespace

util::Context withWorkerSeen(const util::Context& ctx, WorkerSeen seen) {
  return util::Context::withValue(ctx, std::string(kWorkerSeenKey), std::move(seen));
}

// Workers of one kind. A carrier being opened makes the other dials wait for it instead of each
// opening one of their own.
struct MuxDialer::Pool {
  explicit Pool(int c) : concurrency(c) {}
  const int concurrency;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Worker>> workers;
  bool opening = false;
  std::vector<std::shared_ptr<util::Signal>> waiting;

  // Under mu: a worker with room, dropping the closed ones.
  std::shared_ptr<Worker> pickLocked() {
    std::erase_if(workers, [](const auto& w) { return w->closed(); });
    for (auto& w : workers) {
      if (w->hasRoom()) return w;
    }
    return nullptr;
  }
};

MuxDialer::MuxDialer(MuxSettings settings, WorkerOptions base, OpenCarrier openCarrier,
                     OpenStream openStream, OpenPacket openPacket, util::Clock& clock)
    : settings_(std::move(settings)),
      base_(std::move(base)),
      openCarrier_(std::move(openCarrier)),
      openStream_(std::move(openStream)),
      openPacket_(std::move(openPacket)),
      clock_(clock),
      tcp_(std::make_shared<Pool>(settings_.concurrency > 0 ? settings_.concurrency : 8)),
      udp_(std::make_shared<Pool>(settings_.xudpConcurrency > 0 ? settings_.xudpConcurrency : 8)) {}

Task<Result<std::shared_ptr<Worker>>> MuxDialer::workerFrom(std::shared_ptr<Pool> pool,
                                                            util::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Each pass finds a worker, opens a carrier, or waits for the one being opened.
  for (int pass = 0; pass < 64; ++pass) {
    std::shared_ptr<util::Signal> wait;
    {
      std::lock_guard lock(pool->mu);
      if (auto w = pool->pickLocked()) co_return w;
      if (pool->opening) {
        wait = util::Signal::make(ex);
        pool->waiting.push_back(wait);
      } else {
        pool->opening = true;
      }
    }
    if (wait) {
      auto waited = wait->wait();
      co_await std::move(waited);
      if (auto err = ctx.err()) co_return util::fail(*err);
      continue;
    }
    auto open = openCarrier_(ctx);
    auto carrier = co_await std::move(open);
    std::shared_ptr<Worker> worker;
    if (carrier) {
      WorkerOptions o = base_;
      o.concurrency = pool->concurrency;
      worker = Worker::start(ex, clock_, std::move(*carrier), std::move(o));
    }
    std::vector<std::shared_ptr<util::Signal>> wake;
    {
      std::lock_guard lock(pool->mu);
      pool->opening = false;
      if (worker) pool->workers.push_back(worker);
      wake.swap(pool->waiting);
    }
    for (auto& s : wake) s->fire();
    if (!carrier) co_return util::fail(carrier.error());
    if (worker->hasRoom()) co_return worker;
  }
  co_return util::fail(util::Error("mux: no worker with room"));
}

Task<Result<std::shared_ptr<net::StreamConn>>> MuxDialer::DialStream(util::Context ctx,
                                                                     net::Destination dest) {
  if (!settings_.enabled || settings_.concurrency < 0) {
    auto direct = openStream_(std::move(ctx), std::move(dest));
    co_return co_await std::move(direct);
  }
  // A worker may fill up between the pick and the open; then another pick.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto pick = workerFrom(tcp_, ctx);
    auto worker = co_await std::move(pick);
    if (!worker) co_return util::fail(worker.error());
    auto conn = (*worker)->openStream(dest);
    if (conn) {
      tellWorker(ctx, *worker);
      co_return conn;
    }
  }
  co_return util::fail(util::Error("mux: no worker with room"));
}

Task<Result<std::shared_ptr<net::PacketConn>>> MuxDialer::DialPacket(util::Context ctx,
                                                                     net::Destination dest) {
  dest.network = net::Network::kUdp;
  auto route = udpRoute(settings_, dest);
  if (route == UdpRoute::kRejected) {
    co_return util::fail(util::Error("mux: UDP to port 443 rejected (xudpProxyUDP443 \"reject\")"));
  }
  if (route == UdpRoute::kWithoutMux) {
    auto direct = openPacket_(std::move(ctx), std::move(dest));
    co_return co_await std::move(direct);
  }
  auto pool = route == UdpRoute::kOwnCarriers ? udp_ : tcp_;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto pick = workerFrom(pool, ctx);
    auto worker = co_await std::move(pick);
    if (!worker) co_return util::fail(worker.error());
    auto conn = (*worker)->openPacket(dest);
    if (conn) {
      tellWorker(ctx, *worker);
      co_return conn;
    }
  }
  co_return util::fail(util::Error("mux: no worker with room"));
}

std::vector<std::shared_ptr<Worker>> MuxDialer::workers() const {
  std::vector<std::shared_ptr<Worker>> out;
  for (const auto& pool : {tcp_, udp_}) {
    std::lock_guard lock(pool->mu);
    for (auto& w : pool->workers) {
      if (!w->closed()) out.push_back(w);
    }
  }
  return out;
}

void MuxDialer::retireAll() {
  for (auto& w : workers()) w->retire();
}

void MuxDialer::releaseAll() {
  for (auto& w : workers()) w->release();
}

}  // namespace proto::mux
