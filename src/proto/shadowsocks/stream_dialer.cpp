#include "proto/shadowsocks/stream_dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/tcp_socket.h"
#include "proto/shadowsocks/address.h"
#include "proto/shadowsocks/framing.h"

namespace asio = boost::asio;

namespace proto::shadowsocks {

namespace {

using util::Result;
using util::Task;

// Plaintext sealed per queued write: bounds the ciphertext buffer of one large Write.
constexpr std::size_t kSealBatch = 16 * kMaxPayloadSize;
// Up to four whole chunks per socket read once a connection carries bulk.
constexpr std::size_t kReadBuffer = 4 * (kMaxPayloadSize + 2 + 2 * kTagSize);
// Most connections idle or trade small messages; a read that fills this grows it to kReadBuffer.
constexpr std::size_t kFirstReadBuffer = 1024;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

Task<Result<void>> answerNow(Result<void> r) {
  co_return r;
}

// Everything a connection shares with its first-data timer and its queued background writes.
// Sealed data goes out in the order it was sealed: each write waits for the completion of the one
// queued before it, so the timer's flush, Write and CloseWrite never interleave on the wire.
struct ConnState {
  ConnState(std::shared_ptr<net::StreamConn> innerConn, util::Executor executor, ChunkEncoder enc,
            std::vector<std::uint8_t> addressHeader, std::shared_ptr<const Key> key,
            std::vector<std::uint8_t> salt)
      : inner(std::move(innerConn)),
        ex(std::move(executor)),
        encoder(std::move(enc)),
        header(std::move(addressHeader)),
        decoder(std::move(key), std::move(salt)) {}

  const std::shared_ptr<net::StreamConn> inner;
  const util::Executor ex;

  std::mutex mu;  // guards the write side below
  ChunkEncoder encoder;
  std::vector<std::uint8_t> header;  // the target address until it has been sealed
  bool headerPending = true;
  std::shared_ptr<util::Signal> tail;  // completion of the last queued write
  std::optional<util::Error> writeErr;
  std::shared_ptr<util::Timer> timer;
  bool closed = false;

  // The read side belongs to the one reader.
  ChunkDecoder decoder;
  std::vector<std::uint8_t> readBuf = std::vector<std::uint8_t>(kFirstReadBuffer);

  struct Queued {
    std::shared_ptr<util::Signal> prev;
    std::shared_ptr<util::Signal> mine;
    std::vector<std::uint8_t> wire;
  };

  // Under mu: seals `data` (after the pending header) and takes the next place in the queue.
  Result<Queued> sealLocked(std::span<const std::uint8_t> data) {
    Queued q;
    if (headerPending) {
      headerPending = false;
      if (timer) timer->cancel();
      timer.reset();
      // The address and the first bytes share the first chunk.
      std::vector<std::uint8_t> first(std::move(header));
      header.clear();
      std::size_t n = std::min(data.size(), kSealBatch);
      first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (auto ok = encoder.encode(first, q.wire); !ok) return util::fail(ok.error());
    }
    if (auto ok = encoder.encode(data, q.wire); !ok) return util::fail(ok.error());
    q.prev = tail;
    q.mine = util::Signal::make(ex);
    tail = q.mine;
    return q;
  }

  // Sends one queued piece once everything queued before it is out; then, if asked, half-closes.
  static Task<Result<void>> send(std::shared_ptr<ConnState> s, Queued q, bool closeWrite) {
    std::optional<util::Error> err;
    if (q.prev) err = co_await q.prev->wait();
    if (!err && !q.wire.empty()) {
      auto wrote = co_await s->inner->Write(q.wire);
      if (!wrote) err = wrote.error();
    }
    if (!err && closeWrite) {
      auto cw = s->inner->CloseWrite();
      if (!cw) err = cw.error();
    }
    if (err) {
      std::lock_guard lock(s->mu);
      if (!s->writeErr) s->writeErr = err;
    }
    q.mine->fire(err);
    if (err) co_return util::fail(*err);
    co_return Result<void>{};
  }

  // Sends the target address alone when the application has not written in time.
  static void flushHeader(const std::shared_ptr<ConnState>& s) {
    Result<Queued> q = util::fail("unused");
    {
      std::lock_guard lock(s->mu);
      if (!s->headerPending || s->closed) return;
      q = s->sealLocked({});
    }
    if (!q) {
      std::lock_guard lock(s->mu);
      if (!s->writeErr) s->writeErr = q.error();
      return;
    }
    auto task = send(s, std::move(*q), false);
    asio::co_spawn(s->ex, std::move(task), asio::detached);
  }
};

class ShadowsocksStreamConn final : public net::StreamConn, public net::LayeredConn {
 public:
  explicit ShadowsocksStreamConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  ~ShadowsocksStreamConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->inner; }

  void armFirstDataWait(util::Clock& clock, util::Duration wait) {
    if (wait <= util::Duration::zero()) {
      ConnState::flushHeader(s_);
      return;
    }
    std::weak_ptr<ConnState> weak = s_;
    auto timer = clock.schedule(wait, [weak] {
      if (auto s = weak.lock()) ConnState::flushHeader(s);
    });
    std::lock_guard lock(s_->mu);
    if (s_->headerPending && !s_->closed) {
      s_->timer = std::move(timer);
    } else {
      timer->cancel();
    }
  }

  // Not a coroutine itself: an idle connection waits in its socket's wait alone, without a
  // frame of this layer on top (the socket is owned by the state this connection holds, and the
  // caller holds this connection while it waits).
  Task<Result<void>> WaitReadable() override {
    if (isClosed()) return answerNow(util::fail(closedError()));
    if (s_->decoder.available() > 0) return answerNow({});
    // An idle connection holds no read buffer while it waits; one grown by bulk keeps its own.
    if (s_->readBuf.size() <= kFirstReadBuffer) std::vector<std::uint8_t>().swap(s_->readBuf);
    return s_->inner->WaitReadable();
  }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    if (isClosed()) co_return util::fail(closedError());
    if (buf.empty()) co_return std::size_t{0};
    if (s->readBuf.empty()) s->readBuf.resize(kFirstReadBuffer);
    // Each pass consumes input or ends the read, so the loop ends with the stream.
    for (;;) {
      if (s->decoder.available() > 0) co_return s->decoder.take(buf);
      auto n = co_await s->inner->Read(s->readBuf);
      if (!n) co_return util::fail(n.error());
      const bool full = *n == s->readBuf.size();
      if (*n == 0) {
        if (s->decoder.midMessage()) {
          co_return util::fail(util::Error("shadowsocks: stream ended inside a chunk",
                                           util::ErrorFlag::kResetsFlow));
        }
        co_return std::size_t{0};
      }
      auto fed = s->decoder.feed(std::span(s->readBuf).first(*n));
      if (!fed) co_return util::fail(fed.error());
      if (full && s->readBuf.size() < kReadBuffer) s->readBuf.resize(kReadBuffer);
    }
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    do {
      Result<ConnState::Queued> q = util::fail("unused");
      std::size_t n = std::min(data.size(), kSealBatch);
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return util::fail(closedError());
        if (s->writeErr) co_return util::fail(*s->writeErr);
        q = s->sealLocked(data.first(n));
      }
      if (!q) co_return util::fail(q.error());
      data = data.subspan(n);
      auto task = ConnState::send(s, std::move(*q), false);
      auto sent = co_await std::move(task);
      if (!sent) co_return sent;
    } while (!data.empty());
    co_return Result<void>{};
  }

  Result<void> CloseRead() override {
    if (isClosed()) return util::fail(closedError());
    return s_->inner->CloseRead();
  }

  // Half-closes after everything queued (the target address at least) has gone out.
  Result<void> CloseWrite() override {
    Result<ConnState::Queued> q = util::fail("unused");
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return util::fail(closedError());
      if (!s_->headerPending && (!s_->tail || s_->tail->fired())) {
        if (s_->writeErr) return util::fail(*s_->writeErr);
        return s_->inner->CloseWrite();
      }
      q = s_->sealLocked({});
    }
    if (!q) return util::fail(q.error());
    auto task = ConnState::send(s_, std::move(*q), true);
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
  bool isClosed() {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  std::shared_ptr<ConnState> s_;
};

}  // namespace

util::Result<std::shared_ptr<StreamDialer>> StreamDialer::make(
    std::shared_ptr<net::StreamEndpoint> endpoint, std::shared_ptr<const Key> key,
    util::Clock& clock, StreamDialerOptions options) {
  if (!key) return util::fail("argument key must not be nil");
  if (!endpoint) return util::fail("argument endpoint must not be nil");
  if (!options.saltGenerator) options.saltGenerator = randomSaltGenerator();
  if (auto ok = options.saltGenerator->check(key->saltSize()); !ok) return util::fail(ok.error());
  return std::make_shared<StreamDialer>(std::move(endpoint), std::move(key), clock,
                                        std::move(options));
}

StreamDialer::StreamDialer(std::shared_ptr<net::StreamEndpoint> endpoint,
                           std::shared_ptr<const Key> key, util::Clock& clock,
                           StreamDialerOptions options)
    : endpoint_(std::move(endpoint)), key_(std::move(key)), clock_(clock), options_(options) {
  if (!options_.saltGenerator) options_.saltGenerator = randomSaltGenerator();
}

Task<Result<std::shared_ptr<net::StreamConn>>> StreamDialer::DialStream(util::Context ctx,
                                                                        net::Destination dest) {
  std::vector<std::uint8_t> header;
  appendAddress(dest, header);
  std::vector<std::uint8_t> salt(key_->saltSize());
  if (auto ok = options_.saltGenerator->GetSalt(salt); !ok) co_return util::fail(ok.error());
  auto encoder = ChunkEncoder::make(*key_, salt);
  if (!encoder) co_return util::fail(encoder.error());

  auto connect = endpoint_->Connect(std::move(ctx));
  auto inner = co_await std::move(connect);
  if (!inner) co_return util::fail(inner.error());
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ConnState>(std::move(*inner), ex, std::move(*encoder),
                                           std::move(header), key_, std::move(salt));
  auto conn = std::make_shared<ShadowsocksStreamConn>(std::move(state));
  conn->armFirstDataWait(clock_, options_.ClientDataWait);
  co_return std::shared_ptr<net::StreamConn>(std::move(conn));
}

}  // namespace proto::shadowsocks
