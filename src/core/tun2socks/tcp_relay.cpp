#include "core/tun2socks/tcp_relay.h"

#include <cstring>

#include "util/memory_trim.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>

#include "core/stack/errors.h"
#include "util/async.h"
#include "util/log.h"

namespace tun2socks {

namespace asio = boost::asio;

bool RelayResetsFlow(const util::Error& err) {
  return err.hasFlag(util::ErrorFlag::kResetsFlow);
}

namespace {

enum class Direction { kUp, kDown };

struct CopyResult {
  std::size_t bytes = 0;
  std::optional<util::Error> err;
};

// Copies until the source ends or fails, then half-closes (or resets) the destination.
util::Task<CopyResult> copyOneWay(std::shared_ptr<net::StreamConn> dst,
                                  std::shared_ptr<net::StreamConn> src, Direction dir,
                                  std::shared_ptr<stack::TcpConn> app) {
  CopyResult out;
  std::size_t size = kRelayStartBuffer;
  std::unique_ptr<std::uint8_t[]> buf;
  for (;;) {
    if (!buf) {
      // A small flow (idle, or trading short messages) holds no buffer while it waits.
      auto wait = src->WaitReadable();
      auto ready = co_await std::move(wait);
      if (!ready) {
        out.err = ready.error();
        break;
      }
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
    std::span<std::uint8_t> into(buf.get(), size);
    auto got = co_await src->Read(into);
    if (!got) {
      out.err = got.error();
      break;
    }
    if (*got == 0) break;
    if (*got == size && size < kRelayBuffer) {
      // Bulk: the next reads take full-sized pieces. The bytes read so far move along.
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBuffer);
      std::memcpy(bigger.get(), buf.get(), *got);
      buf = std::move(bigger);
      size = kRelayBuffer;
    }
    std::span<const std::uint8_t> data(buf.get(), *got);
    auto wrote = co_await dst->Write(data);
    if (!wrote) {
      out.err = wrote.error();
      break;
    }
    out.bytes += *got;
    if (size < kRelayBuffer) buf.reset();
  }
  buf.reset();
  if (dir == Direction::kDown) {
    if (out.err && RelayResetsFlow(*out.err)) {
      app->Abort();
    } else {
      (void)dst->CloseWrite();
    }
  } else if (!(out.err && out.err->is(stack::errAppReset()))) {
    (void)dst->CloseWrite();
  }
  (void)src->CloseRead();
  co_return out;
}

struct RelayState : std::enable_shared_from_this<RelayState> {
  std::shared_ptr<net::StreamConn> proxied;
  util::Clock* clock = nullptr;
  std::atomic<bool> uploadDone{false}, resetSeen{false}, proxiedClosed{false};
  std::mutex timerMu;
  std::shared_ptr<util::Timer> timer;

  void stopTimer() {
    std::shared_ptr<util::Timer> t;
    {
      std::lock_guard lock(timerMu);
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
    std::weak_ptr<RelayState> weak = weak_from_this();
    auto t = clock->schedule(kAppResetCloseAfter, [weak] {
      if (auto self = weak.lock()) self->closeProxied();
    });
    {
      std::lock_guard lock(timerMu);
      timer = t;
    }
    if (uploadDone || proxiedClosed) stopTimer();
  }
};

util::Task<void> upload(std::shared_ptr<RelayState> st, std::shared_ptr<stack::TcpConn> app,
                        std::shared_ptr<util::Signal> done, std::shared_ptr<CopyResult> result) {
  auto copy = copyOneWay(st->proxied, app, Direction::kUp, app);
  *result = co_await std::move(copy);
  st->uploadDone = true;
  st->stopTimer();
  if ((result->err && result->err->is(stack::errAppReset())) || st->resetSeen) st->closeProxied();
  done->fire();
}

}  // namespace

util::Task<RelayResult> relay(std::shared_ptr<stack::TcpConn> app,
                              std::shared_ptr<net::StreamConn> proxied, util::Clock& clock) {
  auto st = std::make_shared<RelayState>();
  st->proxied = proxied;
  st->clock = &clock;
  std::weak_ptr<RelayState> weak = st;
  auto unregister = app->OnReset([weak](const util::Error&) {
    if (auto s = weak.lock()) s->onAppReset();
  });

  auto ex = co_await asio::this_coro::executor;
  auto done = util::Signal::make(ex);
  auto upResult = std::make_shared<CopyResult>();
  asio::co_spawn(ex, upload(st, app, done, upResult), asio::detached);

  auto copy = copyOneWay(app, proxied, Direction::kDown, app);
  CopyResult down = co_await std::move(copy);
  auto wait = done->wait();
  co_await std::move(wait);
  if (unregister) unregister();
  // Both directions are over: nothing of the proxied stream is needed any more.
  st->closeProxied();

  RelayResult r;
  r.down = down.bytes;
  r.up = upResult->bytes;
  r.err = down.err ? down.err : upResult->err;
  co_return r;
}

util::Task<util::Result<void>> tcpHandler::Handle(std::shared_ptr<stack::TcpConn> conn,
                                                  stack::TcpEndpoint target) {
  util::Context ctx = session_;
  auto dial = dialer->DialStream(ctx, net::Destination::tcp(target));
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return util::fail(dialed.error());
  auto proxied = *dialed;
  util::Clock* clock = &clock_;
  auto run = [](std::shared_ptr<stack::TcpConn> a, std::shared_ptr<net::StreamConn> p,
                util::Clock* c, util::Context session) -> util::Task<void> {
    util::noteConnectionOpened();
    // The session's end closes the proxied stream (its socket with it) and resets the
    // application's connection; both ends then finish the relay.
    std::weak_ptr<stack::TcpConn> weakApp = a;
    std::weak_ptr<net::StreamConn> weakProxied = p;
    auto onEnd = session.onCancel([weakApp, weakProxied](const util::Error&) {
      if (auto pc = weakProxied.lock()) pc->Close();
      if (auto ac = weakApp.lock()) ac->Abort();
    });
    auto r = relay(a, p, *c);
    co_await std::move(r);
    onEnd.reset();
    a->Close();
    util::noteConnectionClosed();
  };
  asio::co_spawn(ex_, run(conn, proxied, clock, ctx), asio::detached);
  co_return util::Result<void>{};
}

}  // namespace tun2socks
