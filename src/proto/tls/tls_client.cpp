#include "proto/tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_socket.h"
#include "proto/detail/conn_stream.h"
#include "proto/detail/layer_ops.h"
#include "proto/tls/client_hello_raw.h"
#include "proto/tls/fingerprint.h"
#include "proto/tls/pins.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace proto::tls {

namespace {

using util::Result;
using util::Task;

util::Error tlsError(std::string_view what, boost::system::error_code ec,
                     const detail::StreamErrors& errors) {
  // A failure of the stream below says more than the TLS layer's view of it.
  if (auto below = errors.last()) return util::Error::wrap("tls: " + std::string(what), *below);
  if (ec == asio::error::eof) return util::Error("tls: " + std::string(what) + ": EOF");
  return util::Error("tls: " + std::string(what) + ": " + ec.message());
}

// Tells the handshake's prober when the first flight, the ClientHello, has been written below.
// On the strand only.
struct HelloWatch {
  std::shared_ptr<HandshakeProgress> progress;
  std::function<void(const std::shared_ptr<net::StreamConn>&, HandshakeProgress&)> hook;
  std::shared_ptr<net::StreamConn> raw;
  bool done = false;

  void written() {
    if (done) return;
    done = true;
    if (progress) progress->mark(HandshakeStep::kClientHelloSent);
    if (hook && progress) hook(raw, *progress);
    hook = nullptr;
    raw.reset();
  }
};

// A write's handler that reports the first completed write to the watch; the handler's executor,
// allocator and cancellation slot stay visible through it.
template <class Handler>
struct WatchedWrite {
  Handler handler;
  util::Executor ex;
  std::shared_ptr<HelloWatch> watch;

  using executor_type = asio::associated_executor_t<Handler, util::Executor>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler, ex); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }

  void operator()(boost::system::error_code ec, std::size_t n) {
    if (!ec) watch->written();
    std::move(handler)(ec, n);
  }
};

// The stream under the TLS engine: the connection below, watched until the ClientHello is out.
class WatchedStream {
 public:
  using executor_type = util::Executor;
  using lowest_layer_type = WatchedStream;

  WatchedStream(detail::ConnStream inner, std::shared_ptr<HelloWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  executor_type get_executor() const noexcept { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          using H = std::decay_t<decltype(handler)>;
          if (watch_->done) {
            inner_.async_write_some(b, std::move(handler));
          } else {
            inner_.async_write_some(b, WatchedWrite<H>{std::move(handler), get_executor(), watch_});
          }
        },
        token, buffers);
  }

 private:
  detail::ConnStream inner_;
  std::shared_ptr<HelloWatch> watch_;
};

// Every step of an operation on the TLS stream runs on its strand (shared with the layers stacked
// on this one), so the steps of a read and a write never run at once on two threads.
struct TlsState {
  // `sslCtx` is fully configured before the stream's SSL object is made from it, which copies the
  // verification settings.
  TlsState(const util::Executor& ex, std::shared_ptr<net::StreamConn> rawConn, ssl::context ctx,
           std::shared_ptr<HelloWatch> helloWatch)
      : strand(detail::layerStrand(rawConn, ex)),
        sslCtx(std::move(ctx)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(rawConn),
        watch(helloWatch),
        stream(WatchedStream(detail::ConnStream(std::move(rawConn), strand, errors),
                             std::move(helloWatch)),
               sslCtx) {}

  detail::Strand strand;
  ssl::context sslCtx;
  std::shared_ptr<detail::StreamErrors> errors;
  std::shared_ptr<net::StreamConn> raw;
  std::shared_ptr<HelloWatch> watch;
  ssl::stream<WatchedStream> stream;
  std::atomic<bool> closed{false};
  std::atomic<bool> writeShut{false};
  // Set by the handshake, read-only afterwards.
  Pins pins;
  bool allowInsecure = false;
  TlsInfo info;

  // After the handshake, records go through a BIO pair of ours (see takeOverRecords); on the
  // strand only from then on.
  ~TlsState() {
    if (net != nullptr) BIO_free(net);
  }
  BIO* net = nullptr;     // our end: ciphertext from below goes in, ciphertext to send comes out
  bool writing = false;   // a write operation is under way
  bool flushing = false;  // ciphertext is being written below
  bool shutdownPending = false;          // close_notify goes out once the write under way is done
  boost::system::error_code flushError;  // the first failed write below: the stream is broken
  // Operations waiting for the flush under way to end.
  std::optional<asio::any_completion_handler<void()>> readWaiter, writeWaiter;
  std::uint64_t moved = 0;    // plaintext bytes, until the connection counts as bulk
  bool grown = false;         // the pair has its bulk size
  bool readingBelow = false;  // a read below fills the pair
};

Task<Result<void>> handshakeOp(std::shared_ptr<TlsState> s) {
  auto done = co_await s->stream.async_handshake(ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(done);
  SSL* ssl = s->stream.native_handle();
  long verify = SSL_get_verify_result(ssl);
  bool haveCert = SSL_get0_peer_certificate(ssl) != nullptr;
  // Checked on success too: a handshake must never pass with a certificate that did not verify,
  // unless the caller chose so.
  if (!s->allowInsecure && verify != X509_V_OK) {
    co_return util::fail("tls: certificate verification failed: " +
                         std::string(X509_verify_cert_error_string(verify)));
  }
  if (ec) co_return util::fail(tlsError("handshake failed", ec, *s->errors));
  if (!s->allowInsecure && !haveCert) co_return util::fail("tls: server sent no certificate");
  bool pinned = !s->pins.empty() && pinsMatch(ssl, s->pins);
  if (!s->pins.empty() && !pinned) {
    co_return util::fail("tls: the server's certificate chain matches no pinned hash");
  }
  s->info.pinMatched = pinned;
  s->info.peerUnchecked = (verify != X509_V_OK || !haveCert) && !pinned;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn != nullptr) s->info.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  s->info.version = SSL_get_version(ssl);
  co_return Result<void>{};
}

// Reports the ServerHello (a HelloRetryRequest counts: the server answered) to the prober.
void onMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*,
               void* arg) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] != SSL3_MT_SERVER_HELLO) return;
  static_cast<HandshakeProgress*>(arg)->mark(HandshakeStep::kServerHelloReceived);
}

// With allowInsecure the chain's verdict is recorded (SSL_get_verify_result keeps it) but does not
// stop the handshake.
int acceptUnverified(int, X509_STORE_CTX*) {
  return 1;
}

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// --- Records after the handshake
//
// Asio's SSL stream moves every record through a 17 KiB BIO pair and a 17 KiB buffer of its own,
// one record per write below and one read below per 17 KiB, and frees OpenSSL's buffers whenever
// they empty. For bulk that is most of the layer's cost, so once the handshake is done the SSL
// object is moved onto a BIO pair of ours: reads below land straight in the pair, a write seals
// all its records before one write below, and reads decrypt every record already there.

// Ciphertext either way, in the pair: a connection starts with room for one record each way, as
// Asio's pair had (most connections idle or trade small messages); once it carries bulk the pair
// grows to take a read below of up to kInRoom bytes and the records of a large write from the
// layer above (a 64 KiB write is five records) before they go below.
constexpr std::size_t kRecordRoom = 17 * 1024;
constexpr std::size_t kInRoom = 64 * 1024;
constexpr std::size_t kOutRoom = 128 * 1024;
// Plaintext after which a connection counts as bulk: the pair grows and OpenSSL keeps its record
// buffers between records (idle and short connections let them go, about 34 KiB each; bulk ones
// would pay a malloc per record).
constexpr std::uint64_t kBulkBytes = 256 * 1024;

boost::system::error_code sslFailure() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return ssl::error::stream_truncated;
  return {static_cast<int>(e), asio::error::get_ssl_category()};
}

// Puts the SSL object on a new pair of ours with the given room, carrying over the ciphertext the
// old pair holds that OpenSSL has not read yet. Nothing may be pending toward the peer, and no
// read below may be filling the old pair.
Result<void> movePair(TlsState& s, std::size_t outRoom, std::size_t inRoom) {
  SSL* ssl = s.stream.native_handle();
  BIO* old = SSL_get_rbio(ssl);
  if (old == nullptr || BIO_ctrl_wpending(old) != 0)
    return util::fail("tls: record output left unsent");
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  if (BIO_new_bio_pair(&inner, outRoom, &outer, inRoom) != 1)
    return util::fail("tls: cannot make the record buffers");
  std::uint8_t carry[4096];
  for (;;) {
    int n = BIO_read(old, carry, sizeof carry);
    if (n <= 0) break;
    if (BIO_write(outer, carry, n) != n) {
      BIO_free(inner);
      BIO_free(outer);
      return util::fail("tls: cannot carry over the records read so far");
    }
  }
  SSL_set_bio(ssl, inner, inner);  // frees the old end OpenSSL held
  if (s.net != nullptr) BIO_free(s.net);
  s.net = outer;
  return {};
}

// Moves the SSL object from Asio's BIO pair to ours. The handshake has written all its output
// (Asio flushes before it completes) and Asio hands the pair all it read below before it asks
// OpenSSL again, so what the server sent after its Finished is in the old pair: it is carried over.
// Asio's other end of its pair goes with the stream.
Result<void> takeOverRecords(TlsState& s) {
  if (auto ok = movePair(s, kRecordRoom, kRecordRoom); !ok) return ok;
  SSL_set_read_ahead(s.stream.native_handle(), 1);
  return {};
}

// The larger pair once the connection carries bulk, at a moment when no flush and no read below
// uses the pair.
void maybeGrow(TlsState& s) {
  if (s.grown || s.moved < kBulkBytes || s.flushing || s.readingBelow) return;
  if (BIO_ctrl_pending(s.net) > 0) return;  // output waits: after its flush
  s.grown = true;
  (void)movePair(s, kOutRoom, kInRoom);  // on failure the small pair stays, which still works
}

Task<Result<void>> takeOverOp(std::shared_ptr<TlsState> s) {
  co_return takeOverRecords(*s);
}

void countMoved(TlsState& s, std::size_t n) {
  if (s.moved >= kBulkBytes) return;
  s.moved += n;
  if (s.moved >= kBulkBytes) SSL_clear_mode(s.stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

void resumeWaiters(TlsState& s) {
  for (auto* w : {&s.readWaiter, &s.writeWaiter}) {
    if (!*w) continue;
    auto h = std::move(**w);
    w->reset();
    std::move(h)();
  }
}

// Held by a flush's completion. The waiters hold the state, so a completion that is destroyed
// without running (its io_context stopped first) lets them go, or they would keep it forever.
struct WaiterGuard {
  std::shared_ptr<TlsState> s;
  WaiterGuard(std::shared_ptr<TlsState> state) : s(std::move(state)) {}
  WaiterGuard(WaiterGuard&& o) noexcept : s(std::move(o.s)) {}
  WaiterGuard& operator=(WaiterGuard&&) = delete;
  ~WaiterGuard() {
    if (!s) return;
    auto r = std::move(s->readWaiter);
    auto w = std::move(s->writeWaiter);
    s->readWaiter.reset();
    s->writeWaiter.reset();
  }
};

// Writes below what the pair holds for the peer, one contiguous piece at a time; waiters resume
// once nothing is left or the write failed.
void startFlush(const std::shared_ptr<TlsState>& s) {
  if (s->flushing) return;
  if (s->flushError) return resumeWaiters(*s);  // they see the failure
  char* p = nullptr;
  int n = BIO_nread0(s->net, &p);
  if (n <= 0) {
    maybeGrow(*s);
    return resumeWaiters(*s);
  }
  s->flushing = true;
  auto done = [guard = WaiterGuard{s}, n](boost::system::error_code ec, std::size_t) mutable {
    auto state = std::move(guard.s);
    char* q = nullptr;
    BIO_nread(state->net, &q, n);
    state->flushing = false;
    if (ec) state->flushError = ec;
    startFlush(state);
  };
  asio::async_write(s->stream.next_layer(), asio::buffer(p, static_cast<std::size_t>(n)),
                    asio::bind_executor(s->strand, std::move(done)));
}

// close_notify into the pair, after which only reads go on.
void sendCloseNotify(const std::shared_ptr<TlsState>& s) {
  s->shutdownPending = false;
  ERR_clear_error();
  SSL_shutdown(s->stream.native_handle());
  ERR_clear_error();
  startFlush(s);
}

// Decrypts what the pair holds into `buf`: the bytes taken, or 0 with OpenSSL's verdict.
std::size_t decryptBuffered(TlsState& s, asio::mutable_buffer buf, int& sslErr) {
  SSL* ssl = s.stream.native_handle();
  auto* p = static_cast<std::uint8_t*>(buf.data());
  std::size_t got = 0;
  sslErr = SSL_ERROR_NONE;
  while (got < buf.size()) {
    ERR_clear_error();
    int want = static_cast<int>(std::min<std::size_t>(buf.size() - got, INT_MAX));
    int r = SSL_read(ssl, p + got, want);
    if (r <= 0) {
      sslErr = SSL_get_error(ssl, r);
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got > 0) countMoved(s, got);
  return got;
}

// Completes a composed operation; on its first step (inside the call that started it) by way of
// the strand, since a layer's operations never complete inside that call.
template <class Self>
void finishOp(const std::shared_ptr<TlsState>& s, Self& self, bool first,
              boost::system::error_code ec, std::size_t n) {
  if (!first) return self.complete(ec, n);
  auto strand = s->strand;  // `s` may live in `self`, which moves
  asio::defer(strand, [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
}

// A read: what the pair holds decrypts at once; otherwise one read below into the pair.
struct ReadRecords {
  std::shared_ptr<TlsState> s;
  asio::mutable_buffer buf;
  bool first = true;
  bool below = false;  // a read below is under way

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (below) {
      below = false;
      s->readingBelow = false;
      char* p = nullptr;
      if (n > 0) BIO_nwrite(s->net, &p, static_cast<int>(n));
      if (ec && n == 0) {
        // The stream below ended: cleanly only after the peer's close_notify.
        if (ec == asio::error::eof &&
            (SSL_get_shutdown(s->stream.native_handle()) & SSL_RECEIVED_SHUTDOWN) == 0) {
          ec = ssl::error::stream_truncated;
        }
        return finishOp(s, self, first, ec, 0);
      }
    }
    for (;;) {
      int err = SSL_ERROR_NONE;
      std::size_t got = decryptBuffered(*s, buf, err);
      // A key update or alert the reads produced goes out with the next flush; start one.
      if (BIO_ctrl_pending(s->net) > 0) startFlush(s);
      if (got > 0) return finishOp(s, self, first, {}, got);
      if (err == SSL_ERROR_ZERO_RETURN) return finishOp(s, self, first, asio::error::eof, 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        // The pair toward the peer is full: wait for the flush under way.
        if (!s->flushing) return finishOp(s, self, first, sslFailure(), 0);
        first = false;  // before `self` (and this object with it) moves
        s->readWaiter.emplace([self = std::move(self)]() mutable { self(); });
        return;
      }
      if (err != SSL_ERROR_WANT_READ) return finishOp(s, self, first, sslFailure(), 0);
      maybeGrow(*s);
      char* room = nullptr;
      int space = BIO_nwrite0(s->net, &room);
      if (space <= 0) return finishOp(s, self, first, sslFailure(), 0);
      below = true;
      s->readingBelow = true;
      first = false;
      s->stream.next_layer().async_read_some(asio::buffer(room, static_cast<std::size_t>(space)),
                                             std::move(self));
      return;
    }
  }
};

// A write: all of `data` sealed into the pair (in rounds when it holds less) and written below.
struct WriteRecords {
  std::shared_ptr<TlsState> s;
  asio::const_buffer data;
  std::size_t done = 0;
  bool first = true;

  template <class Self>
  void operator()(Self& self) {
    SSL* ssl = s->stream.native_handle();
    if (first) s->writing = true;
    for (;;) {
      if (s->flushError) return end(self, s->flushError);
      maybeGrow(*s);
      while (done < data.size()) {
        ERR_clear_error();
        auto* p = static_cast<const std::uint8_t*>(data.data()) + done;
        int want = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX));
        int r = SSL_write(ssl, p, want);
        if (r > 0) {
          done += static_cast<std::size_t>(r);
          continue;
        }
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) return end(self, sslFailure());
        break;
      }
      if (done == data.size() && s->shutdownPending) sendCloseNotify(s);
      startFlush(s);
      if (!s->flushing) {
        if (s->flushError) return end(self, s->flushError);
        if (done == data.size()) return end(self, {});
        return end(self, sslFailure());  // the pair took nothing and holds nothing
      }
      first = false;  // before `self` (and this object with it) moves
      s->writeWaiter.emplace([self = std::move(self)]() mutable { self(); });
      return;
    }
  }

  template <class Self>
  void end(Self& self, boost::system::error_code ec) {
    s->writing = false;
    if (!ec) countMoved(*s, data.size());
    if (s->shutdownPending) sendCloseNotify(s);
    finishOp(s, self, first, ec, ec ? 0 : data.size());
  }
};

// Starts a read of the TLS stream with `handler` (on the strand) and turns its end into our result.
struct ReadOp {
  std::shared_ptr<TlsState> s;
  asio::mutable_buffer buf;
  template <class Handler>
  void operator()(Handler handler) const {
    asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        ReadRecords{s, buf}, handler, util::Executor(s->strand));
  }
};
struct ReadEnd {
  std::shared_ptr<TlsState> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (!ec) return n;
    if (ec == asio::error::eof) return std::size_t{0};  // close_notify: a clean end
    return util::fail(tlsError("read", ec, *s->errors));
  }
};

struct WriteOp {
  std::shared_ptr<TlsState> s;
  asio::const_buffer data;
  template <class Handler>
  void operator()(Handler handler) const {
    asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        WriteRecords{s, data}, handler, util::Executor(s->strand));
  }
};
struct WriteEnd {
  std::shared_ptr<TlsState> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (ec) return util::fail(tlsError("write", ec, *s->errors));
    return n;
  }
};

// Reads and writes run their Asio operation directly for the caller, a coroutine or the layer
// above, never in a coroutine of their own.
class TlsConn final : public net::StreamConn, public detail::AsyncLayer, public net::LayeredConn {
 public:
  explicit TlsConn(std::shared_ptr<TlsState> s) : s_(std::move(s)) {}
  ~TlsConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->raw; }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->closed.load()) co_return util::fail(closedError());
    ReadOp start{s_, asio::buffer(buf.data(), buf.size())};
    ReadEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    co_return co_await std::move(op);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (s_->closed.load()) co_return util::fail(closedError());
    WriteOp start{s_, asio::buffer(data.data(), data.size())};
    WriteEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    auto wrote = co_await std::move(op);
    if (!wrote) co_return util::fail(wrote.error());
    co_return Result<void>{};
  }
  Result<void> CloseRead() override {
    if (s_->closed.load()) return util::fail(closedError());
    return {};
  }
  // close_notify, after which only reads go on; after the write under way, if there is one.
  Result<void> CloseWrite() override {
    if (s_->closed.load()) return util::fail(closedError());
    if (s_->writeShut.exchange(true)) return {};
    auto s = s_;
    asio::dispatch(s->strand, [s] {
      if (s->writing) {
        s->shutdownPending = true;
      } else {
        sendCloseNotify(s);
      }
    });
    return {};
  }
  void Close() override {
    if (s_->closed.exchange(true)) return;
    s_->raw->Close();
  }

  const detail::Strand& strand() const override { return s_->strand; }
  void asyncReadSome(asio::mutable_buffer buf, detail::LayerHandler h) override {
    if (s_->closed.load()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), ReadOp{s_, buf}, ReadEnd{s_});
  }
  void asyncWrite(asio::const_buffer data, detail::LayerHandler h) override {
    if (s_->closed.load()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), WriteOp{s_, data}, WriteEnd{s_});
  }
  const TlsInfo& info() const { return s_->info; }

  // Plaintext left of a record already decrypted: a read returns it at once.
  std::size_t readable() const override {
    int n = SSL_pending(s_->stream.native_handle());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Every record the pair already holds, decrypted without waiting for the peer.
  std::optional<Result<std::size_t>> tryReadSome(asio::mutable_buffer buf) override {
    if (s_->closed.load() || buf.size() == 0) return std::nullopt;
    int err = SSL_ERROR_NONE;
    std::size_t got = decryptBuffered(*s_, buf, err);
    if (BIO_ctrl_pending(s_->net) > 0) startFlush(s_);
    if (got > 0) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return std::nullopt;  // nothing yet, or a failure the next read reports
  }

 private:
  std::shared_ptr<TlsState> s_;
};

}  // namespace

Task<Result<std::shared_ptr<net::StreamConn>>> tlsClient(util::Context ctx,
                                                         std::shared_ptr<net::StreamConn> raw,
                                                         TlsOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](util::Error e) {
    raw->Close();
    return util::fail(std::move(e));
  };
  if (options.progress) options.progress->mark(HandshakeStep::kTcpUp);
  if (options.serverName.empty()) co_return fail(util::Error("tls: server name must not be empty"));
  auto pins = parsePins(options.pinnedPeerCertificateChainSha256,
                        options.pinnedPeerCertificatePublicKeySha256);
  if (!pins) co_return fail(pins.error());
  auto profile = options.hello ? util::Result<std::optional<HelloProfile>>(*options.hello)
                               : helloProfile(options.fingerprint);
  if (!profile) co_return fail(profile.error());
  if (options.disablePQ && *profile) *profile = withoutPostQuantum(std::move(**profile));
  auto alpn = alpnWire(!options.alpn.empty() ? options.alpn
                       : *profile            ? (*profile)->alpn
                                             : std::vector<std::string>{});
  if (!alpn) co_return fail(alpn.error());

  ssl::context sslCtx(ssl::context::tls_client);
  boost::system::error_code ec;
  if (options.caPem.empty()) {
    sslCtx.set_default_verify_paths(ec);
  } else {
    sslCtx.add_certificate_authority(asio::buffer(options.caPem), ec);
  }
  if (ec) co_return fail(util::Error("tls: cannot load trusted roots: " + ec.message()));
  sslCtx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(sslCtx.native_handle(), TLS1_2_VERSION);

  auto watch = std::make_shared<HelloWatch>();
  watch->progress = options.progress;
  watch->hook = std::move(options.afterClientHello);
  watch->raw = raw;
  auto s = std::make_shared<TlsState>(ex, raw, std::move(sslCtx), std::move(watch));
  s->pins = std::move(*pins);
  s->allowInsecure = options.allowInsecure;
  SSL* ssl = s->stream.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, options.allowInsecure ? acceptUnverified : nullptr);
  if (*profile) {
    if (auto ok = applyProfile(ssl, **profile); !ok) co_return fail(ok.error());
  }
  if (!alpn->empty() &&
      SSL_set_alpn_protos(ssl, alpn->data(), static_cast<unsigned>(alpn->size())) != 0) {
    co_return fail(util::Error("tls: OpenSSL refused the ALPN list"));
  }
  if (options.progress) {
    SSL_set_msg_callback(ssl, onMessage);
    SSL_set_msg_callback_arg(ssl, options.progress.get());
  }
  asio::ip::make_address(options.serverName, ec);
  bool isIp = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (isIp) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, options.serverName.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, options.serverName.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, options.serverName.c_str()) == 1;
  }
  if (!ok) co_return fail(util::Error("tls: invalid server name"));
  auto reg = ctx.onCancel([raw](const util::Error&) { raw->Close(); });
  auto op = handshakeOp(s);
  auto shook = co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
  reg.reset();
  if (auto err = ctx.err()) co_return fail(*err);
  if (!shook) co_return fail(shook.error());
  if (options.progress) options.progress->mark(HandshakeStep::kDone);
  // Records from here on take our own path; the strand is idle once the handshake is done.
  auto takeOver = takeOverOp(s);
  auto took = co_await asio::co_spawn(s->strand, std::move(takeOver), asio::use_awaitable);
  if (!took) co_return fail(took.error());
  co_return std::shared_ptr<net::StreamConn>(std::make_shared<TlsConn>(std::move(s)));
}

std::optional<TlsInfo> tlsInfoOf(const net::StreamConn& conn) {
  const auto* tls = dynamic_cast<const TlsConn*>(&conn);
  if (tls == nullptr) return std::nullopt;
  return tls->info();
}

}  // namespace proto::tls
