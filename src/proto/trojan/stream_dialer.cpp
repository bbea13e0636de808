#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "net/tcp_socket.h"
#include "proto/server_address.h"
#include "proto/trojan/client.h"
#include "proto/trojan/frame.h"

namespace asio = boost::asio;

namespace proto::trojan {

namespace {

using util::Result;
using util::Task;

// The request and the first bytes leave as one write up to this size (one TLS record).
constexpr std::size_t kFirstWrite = 16 * 1024;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

util::Error silentServerError() {
  return util::Error(
      "trojan: server closed the connection before any data (wrong password, or the destination "
      "refused)",
      util::ErrorFlag::kResetsFlow);
}

// What a connection shares with its first-data timer. The request goes out exactly once: with the
// first Write, or alone from the timer or CloseWrite (`flush` then tells the writes that follow
// when it is out).
struct ConnState {
  ConnState(std::shared_ptr<net::StreamConn> i, util::Executor e, std::vector<std::uint8_t> r,
            std::string s)
      : inner(std::move(i)), ex(std::move(e)), request(std::move(r)), server(std::move(s)) {}
  ~ConnState() { OPENSSL_cleanse(request.data(), request.size()); }

  const std::shared_ptr<net::StreamConn> inner;
  const util::Executor ex;

  std::mutex mu;
  std::vector<std::uint8_t> request;  // until it is sent
  bool requestPending = true;
  std::shared_ptr<util::Signal> flush;  // the request's own write, when it went alone
  std::shared_ptr<util::Timer> timer;
  bool closed = false;

  // The reader's alone.
  bool received = false;
  const std::string server;

  // Under mu: takes the request to send; the caller sends it.
  std::vector<std::uint8_t> takeRequestLocked() {
    requestPending = false;
    if (timer) timer->cancel();
    timer.reset();
    return std::move(request);
  }

  // Under mu: takes the request to send alone, with the signal that tells when it is out.
  std::pair<std::vector<std::uint8_t>, std::shared_ptr<util::Signal>> takeAloneLocked() {
    flush = util::Signal::make(ex);
    return {takeRequestLocked(), flush};
  }

  // Sends the request taken by takeAloneLocked, then, if asked, half-closes.
  static Task<void> sendAlone(std::shared_ptr<ConnState> s, std::vector<std::uint8_t> req,
                              std::shared_ptr<util::Signal> done, bool closeWrite) {
    auto write = s->inner->Write(req);
    auto wrote = co_await std::move(write);
    OPENSSL_cleanse(req.data(), req.size());
    if (wrote && closeWrite) wrote = s->inner->CloseWrite();
    done->fire(wrote ? std::nullopt : std::optional<util::Error>(wrote.error()));
  }

  // Half-closes once the request that went alone is out.
  static Task<void> closeWriteAfter(std::shared_ptr<ConnState> s,
                                    std::shared_ptr<util::Signal> done) {
    auto err = co_await done->wait();
    if (!err) s->inner->CloseWrite();
  }

  // The first-data wait is over: the request goes alone.
  static void flushRequest(const std::shared_ptr<ConnState>& s) {
    std::pair<std::vector<std::uint8_t>, std::shared_ptr<util::Signal>> alone;
    {
      std::lock_guard lock(s->mu);
      if (!s->requestPending || s->closed) return;
      alone = s->takeAloneLocked();
    }
    auto task = sendAlone(s, std::move(alone.first), std::move(alone.second), false);
    asio::co_spawn(s->ex, std::move(task), asio::detached);
  }
};

class TrojanConn final : public net::StreamConn, public net::LayeredConn {
 public:
  explicit TrojanConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  ~TrojanConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->inner; }

  void armFirstDataWait(util::Clock& clock, util::Duration wait) {
    if (wait <= util::Duration::zero()) return ConnState::flushRequest(s_);
    std::weak_ptr<ConnState> weak = s_;
    auto timer = clock.schedule(wait, [weak] {
      if (auto s = weak.lock()) ConnState::flushRequest(s);
    });
    std::lock_guard lock(s_->mu);
    if (s_->requestPending && !s_->closed) {
      s_->timer = std::move(timer);
    } else {
      timer->cancel();
    }
  }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    auto read = s->inner->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return util::fail(atServer(util::Error::wrap("trojan: read", n.error()), s->server));
    if (*n > 0) {
      s->received = true;
    } else if (!s->received && !buf.empty()) {
      co_return util::fail(atServer(silentServerError(), s->server));
    }
    co_return *n;
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    std::vector<std::uint8_t> first;
    std::shared_ptr<util::Signal> flush;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return util::fail(closedError());
      if (s->requestPending) {
        first = s->takeRequestLocked();
      } else if (s->flush && !s->flush->fired()) {
        flush = s->flush;
      }
    }
    if (flush) {
      // The request went alone and may still be on its way: these bytes follow it.
      auto err = co_await flush->wait();
      if (err) co_return util::fail(atServer(util::Error::wrap("trojan: write", *err), s->server));
    }
    if (!first.empty()) {
      std::size_t n = std::min(data.size(), kFirstWrite - std::min(kFirstWrite, first.size()));
      first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      auto write = s->inner->Write(first);
      auto wrote = co_await std::move(write);
      OPENSSL_cleanse(first.data(), first.size());
      if (!wrote) {
        co_return util::fail(
            atServer(util::Error::wrap("trojan: write", wrote.error()), s->server));
      }
      if (data.empty()) co_return Result<void>{};
    }
    auto write = s->inner->Write(data);
    auto wrote = co_await std::move(write);
    if (!wrote) {
      co_return util::fail(atServer(util::Error::wrap("trojan: write", wrote.error()), s->server));
    }
    co_return Result<void>{};
  }

  Result<void> CloseRead() override { return s_->inner->CloseRead(); }

  // After the request, which goes out first if it has not yet.
  Result<void> CloseWrite() override {
    std::pair<std::vector<std::uint8_t>, std::shared_ptr<util::Signal>> alone;
    std::shared_ptr<util::Signal> flush;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return util::fail(closedError());
      if (s_->requestPending) {
        alone = s_->takeAloneLocked();
      } else if (s_->flush && !s_->flush->fired()) {
        flush = s_->flush;
      }
    }
    if (alone.second) {
      auto task = ConnState::sendAlone(s_, std::move(alone.first), std::move(alone.second), true);
      asio::co_spawn(s_->ex, std::move(task), asio::detached);
      return {};
    }
    if (!flush) return s_->inner->CloseWrite();
    auto task = ConnState::closeWriteAfter(s_, std::move(flush));
    asio::co_spawn(s_->ex, std::move(task), asio::detached);
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      if (s_->timer) s_->timer->cancel();
      s_->timer.reset();
    }
    s_->inner->Close();
  }

 private:
  std::shared_ptr<ConnState> s_;
};

}  // namespace

util::Result<std::shared_ptr<StreamDialer>> StreamDialer::make(
    std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock, ClientOptions options) {
  if (!server) return util::fail("trojan: argument endpoint must not be nil");
  if (options.password.empty()) return util::fail("trojan: password must not be empty");
  return std::make_shared<StreamDialer>(std::move(server), clock, std::move(options));
}

StreamDialer::StreamDialer(std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock,
                           ClientOptions options)
    : server_(std::move(server)),
      clock_(clock),
      key_(passwordKey(options.password)),
      options_(std::move(options)) {}

Task<Result<std::shared_ptr<net::StreamConn>>> StreamDialer::DialStream(util::Context ctx,
                                                                        net::Destination dest) {
  auto connect = server_->Connect(std::move(ctx));
  auto inner = co_await std::move(connect);
  if (!inner) {
    co_return util::fail(wrapAtServer("trojan: dial server", inner.error(), options_.server));
  }
  std::vector<std::uint8_t> request;
  appendRequest(key_, kCmdConnect, dest, request);
  auto ex = co_await asio::this_coro::executor;
  auto state =
      std::make_shared<ConnState>(std::move(*inner), ex, std::move(request), options_.server);
  auto conn = std::make_shared<TrojanConn>(std::move(state));
  conn->armFirstDataWait(clock_, options_.clientDataWait);
  co_return std::shared_ptr<net::StreamConn>(std::move(conn));
}

}  // namespace proto::trojan
