#include "core/tun2socks/tcp_relay.h"

#include <cstring>

#include "util/memory_trim.h"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <mutex>

#include "core/stack/errors.h"
#include "util/async.h"
#include "util/fault.h"
#include "util/log.h"

namespace tun2socks {

namespace asio = boost::asio;

bool RelayResetsFlow(const util::Error& err) {
  return err.hasFlag(util::ErrorFlag::kResetsFlow);
}

namespace {

enum class Direction { kUp, kDown };

struct CopyResult {
  std::optional<util::Error> err;  // what ended the direction, if not the source's end
};

// What both directions of one connection share. Each direction is a task of its own that holds
// this record; the one that ends last finishes the flow.
struct Flow : std::enable_shared_from_this<Flow> {
  Flow(std::shared_ptr<stack::TcpConn> a, std::shared_ptr<net::StreamConn> p, util::Clock& c)
      : app(std::move(a)), proxied(std::move(p)), clock(c) {}

  const std::shared_ptr<stack::TcpConn> app;
  const std::shared_ptr<net::StreamConn> proxied;
  util::Clock& clock;
  std::atomic<int> running{2};
  std::atomic<bool> uploadDone{false}, resetSeen{false}, proxiedClosed{false};
  std::mutex mu;  // guards what follows
  std::shared_ptr<util::Timer> timer;
  std::function<bool()> unregisterReset;
  util::CancelRegistration onSessionEnd;

  void start(const util::Executor& ex, const util::Context& session);
  void directionEnded(Direction dir, const std::exception_ptr& fault, const CopyResult& r);

  void stopTimer() {
    std::shared_ptr<util::Timer> t;
    {
      std::lock_guard lock(mu);
      t = std::move(timer);
    }
    if (t) t->cancel();
  }
  void closeProxied() {
    if (proxiedClosed.exchange(true)) return;
    stopTimer();
    proxied->CloseFlush();
  }
  void onAppReset() {
    resetSeen = true;
    if (uploadDone) {
      closeProxied();
      return;
    }
    std::weak_ptr<Flow> weak = weak_from_this();
    auto t = clock.schedule(kAppResetCloseAfter, [weak] {
      if (auto self = weak.lock()) self->closeProxied();
    });
    {
      std::lock_guard lock(mu);
      timer = t;
    }
    if (uploadDone || proxiedClosed) stopTimer();
  }
};

// Copies until the source ends or fails, then half-closes (or resets) the destination. Only the
// flow and a few scalars live across its waits, to keep the frame of an idle direction small.
util::Task<CopyResult> copyOneWay(std::shared_ptr<Flow> flow, Direction dir) {
  net::StreamConn& src =
      dir == Direction::kUp ? static_cast<net::StreamConn&>(*flow->app) : *flow->proxied;
  net::StreamConn& dst =
      dir == Direction::kUp ? static_cast<net::StreamConn&>(*flow->proxied) : *flow->app;
  CopyResult out;
  std::size_t size = kRelayStartBuffer;
  std::unique_ptr<std::uint8_t[]> buf;
  for (;;) {
    if (!buf) {
      // A small flow (idle, or trading short messages) holds no buffer while it waits.
      auto wait = src.WaitReadable();
      auto ready = co_await std::move(wait);
      if (!ready) {
        out.err = ready.error();
        break;
      }
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
    std::span<std::uint8_t> into(buf.get(), size);
    auto read = src.Read(into);
    auto got = co_await std::move(read);
    if (!got) {
      out.err = got.error();
      break;
    }
    if (*got == 0) break;
    const std::size_t n = *got;
    if (n == size && size < kRelayBuffer) {
      // Bulk: the next reads take full-sized pieces. The bytes read so far move along.
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBuffer);
      std::memcpy(bigger.get(), buf.get(), n);
      buf = std::move(bigger);
      size = kRelayBuffer;
    }
    auto write = dst.Write(std::span<const std::uint8_t>(buf.get(), n));
    auto wrote = co_await std::move(write);
    if (!wrote) {
      out.err = wrote.error();
      break;
    }
    if (size < kRelayBuffer) buf.reset();
  }
  buf.reset();
  if (dir == Direction::kDown) {
    if (out.err && RelayResetsFlow(*out.err)) {
      flow->app->Abort();
    } else {
      (void)dst.CloseWrite();
    }
  } else if (!(out.err && out.err->is(stack::errAppReset()))) {
    (void)dst.CloseWrite();
  }
  (void)src.CloseRead();
  co_return out;
}

void Flow::start(const util::Executor& ex, const util::Context& session) {
  util::noteConnectionOpened();
  std::weak_ptr<Flow> weak = weak_from_this();
  auto unregister = app->OnReset([weak](const util::Error&) {
    if (auto f = weak.lock()) f->onAppReset();
  });
  // The session's end closes the proxied stream (its socket with it) and resets the
  // application's connection; both directions then end.
  auto onEnd = session.onCancel([weak](const util::Error&) {
    if (auto f = weak.lock()) {
      f->proxied->Close();
      f->app->Abort();
    }
  });
  {
    std::lock_guard lock(mu);
    unregisterReset = std::move(unregister);
    onSessionEnd = std::move(onEnd);
  }
  auto self = shared_from_this();
  asio::co_spawn(
      ex, copyOneWay(self, Direction::kDown),
      [self](std::exception_ptr e, CopyResult r) { self->directionEnded(Direction::kDown, e, r); });
  asio::co_spawn(ex, copyOneWay(self, Direction::kUp), [self](std::exception_ptr e, CopyResult r) {
    self->directionEnded(Direction::kUp, e, r);
  });
}

void Flow::directionEnded(Direction dir, const std::exception_ptr& fault, const CopyResult& r) {
  if (fault) {
    util::FaultLogger::global().report("tun2socks.relay", util::describeException(fault), {},
                                       util::currentStack());
    // A direction that failed this way cannot go on; the other one must not wait for it.
    proxied->Close();
    app->Abort();
  }
  if (dir == Direction::kUp) {
    uploadDone = true;
    stopTimer();
    if ((r.err && r.err->is(stack::errAppReset())) || resetSeen) closeProxied();
  }
  if (running.fetch_sub(1) != 1) return;
  // Both directions are over: nothing of the proxied stream is needed any more.
  std::function<bool()> unregister;
  util::CancelRegistration onEnd;
  {
    std::lock_guard lock(mu);
    unregister = std::move(unregisterReset);
    onEnd = std::move(onSessionEnd);
  }
  if (unregister) unregister();
  onEnd.reset();
  closeProxied();
  app->Close();
  util::noteConnectionClosed();
}

}  // namespace

util::Task<util::Result<void>> tcpHandler::Handle(std::shared_ptr<stack::TcpConn> conn,
                                                  stack::TcpEndpoint target) {
  util::Context ctx = session_;
  auto dial = dialer->DialStream(ctx, net::Destination::tcp(target));
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return util::fail(dialed.error());
  auto flow = std::make_shared<Flow>(std::move(conn), std::move(*dialed), clock_);
  flow->start(ex_, ctx);
  co_return util::Result<void>{};
}

}  // namespace tun2socks
