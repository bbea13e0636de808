#include "proto/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#include "net/tcp_socket.h"
#include "proto/detail/conn_stream.h"
#include "proto/detail/layer_ops.h"
#include "proto/tls/tls_client.h"
#include "proto/websocket/frame.h"

namespace proto::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using util::Result;
using util::Task;

// Largest message the packet variant accepts: a UDP datagram.
constexpr std::size_t kMaxPacketMessage = 65535;
// A write goes out as messages of up to kMaxFramePayload bytes (the size servers and browsers
// commonly use), framed together and written below at once, up to kMaxWritePayload: a bulk write
// from the layer above (64 KiB of plaintext and its framing) is one write below.
constexpr std::size_t kMaxFramePayload = 16 * 1024;
constexpr std::size_t kMaxWritePayload = 128 * 1024;

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

util::Error closedError() {
  return util::Error("use of closed network connection");
}

struct WsUrl {
  bool tls = false;
  std::string host;        // for SNI and certificate checks; IPv6 without brackets
  std::string hostHeader;  // "host[:port]", the port only when it is not the default
  std::string target;      // path and query
};

// URLs can carry secrets in their path, so errors never repeat them.
Result<WsUrl> parseUrl(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return util::fail("websocket: invalid url");
  WsUrl out;
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::uint16_t defaultPort;
  if (scheme == "ws") {
    defaultPort = 80;
  } else if (scheme == "wss") {
    out.tls = true;
    defaultPort = 443;
  } else {
    return util::fail("websocket: url scheme must be ws or wss");
  }
  if (!u->has_authority() || u->encoded_host().empty())
    return util::fail("websocket: url has no host");
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  out.host = v6 ? u->host_ipv6_address().to_string() : std::string(u->host());
  std::uint16_t port = defaultPort;
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return util::fail("websocket: invalid port");
    port = u->port_number();
  }
  out.hostHeader = v6 ? "[" + out.host + "]" : out.host;
  if (port != defaultPort) out.hostHeader += ":" + std::to_string(port);
  out.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  return out;
}

// One websocket session over the stream below: our own frames, not Beast's stream, because Beast
// reads a frame header at most 1536 bytes at a time and runs one operation per frame, which cost
// more than the payload at the 2 KiB frames servers commonly send. Everything below `mu` runs on
// `strand`, the strand of the layer under it when that has one.
//
// Reads take whole runs of frames from what is buffered (and what the layer below holds at once)
// in one call; a frame's payload larger than the reader's buffer is read straight into it. Writes
// mask the payload into one frame buffer (header and payload, one write below); control frames
// (pongs, the close) queue behind the write under way.
struct WsCore : std::enable_shared_from_this<WsCore> {
  WsCore(const util::Executor& ex, std::shared_ptr<net::StreamConn> next,
         std::shared_ptr<net::StreamConn> rawConn, util::Clock& c)
      : strand(detail::layerStrand(next, ex)),
        errors(std::make_shared<detail::StreamErrors>()),
        raw(std::move(rawConn)),
        layer(detail::asyncLayerOf(next)),
        clock(c),
        io(std::move(next), strand, errors) {}

  detail::Strand strand;
  std::shared_ptr<detail::StreamErrors> errors;
  std::shared_ptr<net::StreamConn> raw;
  detail::AsyncLayer* layer;  // the stream below's fast path, if it has one
  util::Clock& clock;
  detail::ConnStream io;

  std::mutex mu;
  bool closing = false;  // the closing handshake has started: no more writes
  bool closed = false;
  std::shared_ptr<util::Timer> grace;

  // Read side.
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kFirstReadRoom);
  std::size_t inPos = 0, inEnd = 0;  // buffered bytes from below
  bool inFrame = false;              // inside a data frame's payload
  std::uint64_t frameLeft = 0;
  bool frameFin = false;
  bool inMessage = false;  // a fragmented message goes on
  bool peerClosed = false;
  bool reading = false;                   // a read (the caller's or the drain) is under way
  std::optional<util::Error> readFailed;  // the stream is broken for reads
  std::vector<std::uint8_t> message;      // the packet variant's message being read

  // Write side.
  struct Out {
    std::vector<std::uint8_t> own;  // control frames own their bytes
    bool data = false;              // the bytes are in dataFrame
    bool close = false;
    std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> done;
  };
  std::deque<Out> outq;
  bool outBusy = false;
  bool closeQueued = false;
  bool closeSent = false;
  boost::system::error_code writeError;
  std::vector<std::uint8_t> dataFrame;  // one data frame at a time: the writer waits for it

  static constexpr std::size_t kFirstReadRoom = 4 * 1024;
  static constexpr std::size_t kReadRoom = 64 * 1024;

  util::Error error(std::string_view what, boost::system::error_code ec) const {
    if (auto below = errors->last())
      return util::Error::wrap("websocket: " + std::string(what), *below);
    if (ec == asio::error::eof) return util::Error("websocket: " + std::string(what) + ": EOF");
    return util::Error("websocket: " + std::string(what) + ": " + ec.message());
  }

  bool canWrite() {
    std::lock_guard lock(mu);
    return !closing && !closed;
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // --- writing (on the strand)

  void fillKey(std::uint8_t key[4]) {
    if (RAND_bytes(key, 4) != 1) {
      // Never without a mask; a weaker one beats failing the write.
      std::uint32_t k = static_cast<std::uint32_t>(std::random_device{}());
      std::memcpy(key, &k, 4);
    }
  }

  // Frames `payload` into dataFrame, masked as a client must: messages of up to
  // kMaxFramePayload bytes each, back to back.
  void frameData(std::span<const std::uint8_t> payload, std::uint8_t opcode) {
    std::size_t frames = (payload.size() + kMaxFramePayload - 1) / kMaxFramePayload;
    dataFrame.resize(frames * kMaxFrameHeader + payload.size());
    std::size_t at = 0;
    while (!payload.empty()) {
      auto piece = payload.first(std::min(payload.size(), kMaxFramePayload));
      payload = payload.subspan(piece.size());
      std::uint8_t key[4];
      fillKey(key);
      at += writeFrameHeader(dataFrame.data() + at, true, opcode, piece.size(), key);
      maskCopy(dataFrame.data() + at, piece.data(), piece.size(), key);
      at += piece.size();
    }
    dataFrame.resize(at);
  }

  std::vector<std::uint8_t> controlFrame(std::uint8_t opcode, std::span<const std::uint8_t> p) {
    std::uint8_t key[4];
    fillKey(key);
    std::vector<std::uint8_t> f(kMaxFrameHeader + p.size());
    std::size_t h = writeFrameHeader(f.data(), true, opcode, p.size(), key);
    maskCopy(f.data() + h, p.data(), p.size(), key);
    f.resize(h + p.size());
    return f;
  }

  void enqueue(Out o) {
    outq.push_back(std::move(o));
    pump();
  }

  // Held by a write's completion. Queued writes hold the session, so a completion destroyed
  // without running (its io_context stopped first) lets them go, or they would keep it forever.
  struct QueueGuard {
    std::shared_ptr<WsCore> s;
    QueueGuard(std::shared_ptr<WsCore> core) : s(std::move(core)) {}
    QueueGuard(QueueGuard&& o) noexcept : s(std::move(o.s)) {}
    QueueGuard& operator=(QueueGuard&&) = delete;
    ~QueueGuard() {
      if (!s) return;
      auto q = std::move(s->outq);
      s->outq.clear();
    }
  };

  void pump() {
    if (outBusy || outq.empty()) return;
    if (writeError) {
      auto q = std::move(outq);
      outq.clear();
      for (auto& o : q)
        if (o.done) std::move (*o.done)(writeError);
      return;
    }
    outBusy = true;
    const Out& o = outq.front();
    auto b = o.data ? asio::buffer(dataFrame) : asio::buffer(o.own);
    io.async_write_some(
        b, asio::bind_executor(strand, [guard = QueueGuard{shared_from_this()}](
                                           boost::system::error_code ec, std::size_t) mutable {
          auto self = std::move(guard.s);
          Out done = std::move(self->outq.front());
          self->outq.pop_front();
          self->outBusy = false;
          if (ec && !self->writeError) self->writeError = ec;
          if (done.close && !ec) {
            self->closeSent = true;
            self->maybeTearDown();
          }
          if (done.done) std::move (*done.done)(ec);
          self->pump();
        }));
  }

  // The close frame, once, after whatever is queued; the code is the peer's when answering.
  void queueClose(std::uint16_t code, bool withCode) {
    if (closeQueued) return;
    closeQueued = true;
    std::uint8_t p[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    Out o;
    o.own = controlFrame(kClose, std::span<const std::uint8_t>(p, withCode ? 2 : 0));
    o.close = true;
    enqueue(std::move(o));
  }

  // Both close frames have passed: the stream below goes (Beast's teardown did the same).
  void maybeTearDown() {
    if (!closeSent || !peerClosed) return;
    std::shared_ptr<util::Timer> g;
    {
      std::lock_guard lock(mu);
      g = std::move(grace);
    }
    if (g) g->cancel();
    raw->Close();
  }

  // --- reading (on the strand)

  enum class Got { kNeedInput, kFull, kMessageDone, kClosed, kBad };

  // Takes payload of buffered frames into dst (from dst[got]) and handles the control frames met
  // on the way, until it needs input, dst is full, a message ends (whole messages only) or the
  // peer's close came.
  Got consume(std::uint8_t* dst, std::size_t cap, std::size_t& got, bool whole, std::string& why) {
    for (;;) {
      if (inFrame) {
        if (frameLeft > 0) {
          std::size_t avail = inEnd - inPos;
          if (avail == 0) return Got::kNeedInput;
          if (got == cap) return whole ? (why = "message too big", Got::kBad) : Got::kFull;
          std::size_t k = std::min<std::uint64_t>({avail, cap - got, frameLeft});
          std::memcpy(dst + got, in.data() + inPos, k);
          got += k;
          inPos += k;
          frameLeft -= k;
          if (frameLeft > 0) continue;
        }
        inFrame = false;
        if (frameFin) {
          inMessage = false;
          if (whole) return Got::kMessageDone;
        }
        continue;
      }
      FrameHeader h;
      auto parsed = parseFrameHeader(std::span(in).subspan(inPos, inEnd - inPos), h, why);
      if (parsed == HeaderParse::kNeedMore) return Got::kNeedInput;
      if (parsed == HeaderParse::kBad) return Got::kBad;
      if (h.masked) {
        why = "masked frame from the server";
        return Got::kBad;
      }
      if ((h.opcode & 0x08) != 0) {
        if (inEnd - inPos < h.size + h.length) return Got::kNeedInput;
        std::span<const std::uint8_t> p(in.data() + inPos + h.size, h.length);
        inPos += h.size + h.length;
        if (h.opcode == kPing) {
          if (!closeQueued) {
            Out o;
            o.own = controlFrame(kPong, p);
            enqueue(std::move(o));
          }
        } else if (h.opcode == kClose) {
          if (p.size() == 1) {
            why = "close frame with a one-byte payload";
            return Got::kBad;
          }
          peerClosed = true;
          if (p.size() >= 2) {
            queueClose(static_cast<std::uint16_t>((p[0] << 8) | p[1]), true);
          } else {
            queueClose(0, false);
          }
          maybeTearDown();
          return Got::kClosed;
        }
        continue;  // a pong: nothing to do
      }
      if (h.opcode == kContinuation && !inMessage) {
        why = "continuation frame outside a message";
        return Got::kBad;
      }
      if (h.opcode != kContinuation && inMessage) {
        why = "new message inside a fragmented one";
        return Got::kBad;
      }
      if (whole && h.length > cap - got) {
        why = "message too big";
        return Got::kBad;
      }
      inMessage = true;
      inPos += h.size;
      inFrame = true;
      frameLeft = h.length;
      frameFin = h.fin;
    }
  }

  // Room for the next read below at the end of `in`: what is buffered moves to the front, and
  // the buffer grows once a read filled it (idle sessions keep a small one).
  std::span<std::uint8_t> room() {
    if (inPos == inEnd) {
      inPos = inEnd = 0;
    } else if (inPos > 0 && (inEnd == in.size() || in.size() - inEnd < kMaxFrameHeader + 128)) {
      std::memmove(in.data(), in.data() + inPos, inEnd - inPos);
      inEnd -= inPos;
      inPos = 0;
    }
    if (inEnd == in.size() && in.size() < kReadRoom) in.resize(kReadRoom);
    return std::span(in).subspan(inEnd);
  }
  void filled(std::size_t n) {
    inEnd += n;
    if (inEnd == in.size() && in.size() < kReadRoom) in.resize(kReadRoom);
  }
};

// A read: payload (a byte stream), or one whole message into core->message.
struct ReadFrames {
  std::shared_ptr<WsCore> s;
  asio::mutable_buffer buf;
  bool whole = false;
  std::size_t got = 0;
  bool first = true;
  enum class Below { kNone, kBuffer, kDirect } below = Below::kNone;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (first) {
      if (s->readFailed) return finish(self, asio::error::broken_pipe);
      if (s->peerClosed) return finish(self, closedCode());
      s->reading = true;
    }
    if (below != Below::kNone) {
      auto was = below;
      below = Below::kNone;
      if (was == Below::kBuffer) {
        s->filled(n);
      } else {
        got += n;
        s->frameLeft -= n;
      }
      if (ec) return failed(self, ec);
    }
    for (;;) {
      std::string why;
      std::uint8_t* dst = whole ? s->message.data() : static_cast<std::uint8_t*>(buf.data());
      std::size_t cap = whole ? s->message.size() : buf.size();
      auto r = s->consume(dst, cap, got, whole, why);
      switch (r) {
        case WsCore::Got::kBad:
          s->readFailed = util::Error("websocket: read: " + why);
          s->raw->Close();  // a peer that breaks the framing is not spoken to again
          return finish(self, asio::error::broken_pipe);
        case WsCore::Got::kClosed:
          if (got > 0 && !whole) return finish(self, {});
          return finish(self, closedCode());
        case WsCore::Got::kMessageDone:
        case WsCore::Got::kFull:
          return finish(self, {});
        case WsCore::Got::kNeedInput:
          break;
      }
      // More of the frame is needed. A large payload goes straight into the caller's buffer.
      const bool direct = !whole && s->inFrame && s->inPos == s->inEnd && s->frameLeft > 0 &&
                          buf.size() - got >= WsCore::kFirstReadRoom;
      std::span<std::uint8_t> into;
      if (direct) {
        into = std::span(static_cast<std::uint8_t*>(buf.data()) + got,
                         std::min<std::uint64_t>(buf.size() - got, s->frameLeft));
      } else {
        into = s->room();
      }
      // What the layer below holds already comes at once.
      if (s->layer) {
        if (auto now = s->layer->tryReadSome(asio::buffer(into.data(), into.size()))) {
          if (*now && **now > 0) {
            if (direct) {
              got += **now;
              s->frameLeft -= **now;
            } else {
              s->filled(**now);
            }
            continue;
          }
          if (*now) return failed(self, asio::error::eof);
        }
      }
      // Payload in hand is not held back waiting for more.
      if (got > 0 && !whole) return finish(self, {});
      below = direct ? Below::kDirect : Below::kBuffer;
      first = false;  // before `self` (and this object with it) moves
      s->io.async_read_some(asio::buffer(into.data(), into.size()), std::move(self));
      return;
    }
  }

  static boost::system::error_code closedCode() { return asio::error::shut_down; }

  template <class Self>
  void failed(Self& self, boost::system::error_code ec) {
    // A failure after payload waits for the next read: the stream stays failed.
    if (!s->readFailed) s->readFailed = s->error("read", ec);
    if (got > 0 && !whole) return finish(self, {});
    finish(self, asio::error::broken_pipe);
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code ec) {
    s->reading = false;
    std::size_t n = ec ? 0 : got;
    if (!first) return self.complete(ec, n);
    auto strand = s->strand;  // `s` lives in `self`, which moves
    asio::defer(strand, [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
  }
};

struct ReadOp {
  std::shared_ptr<WsCore> s;
  asio::mutable_buffer buf;
  bool whole = false;
  template <class Handler>
  void operator()(Handler handler) const {
    asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        ReadFrames{s, buf, whole}, handler, util::Executor(s->strand));
  }
};

// The end of a read as our result: the peer's close is the end of the stream (or, for messages,
// a closed connection); a failure says what broke.
struct ReadEnd {
  std::shared_ptr<WsCore> s;
  bool whole = false;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    // Close ends a read that was waiting with an error, whatever came meanwhile.
    if (s->isClosed()) return util::fail(closedError());
    if (ec == asio::error::shut_down) {
      if (whole) return util::fail(closedError());
      return std::size_t{0};
    }
    if (ec) return util::fail(s->readFailed ? *s->readFailed : s->error("read", ec));
    return n;
  }
};

// A write: the data as binary frames, kMaxWritePayload bytes of them at a time written below before
// the next are framed.
struct WriteFrames {
  std::shared_ptr<WsCore> s;
  asio::const_buffer data;
  std::size_t done = 0;
  bool first = true;
  bool waiting = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (waiting) {
      waiting = false;
      if (ec) return finish(self, ec);
    }
    if (s->writeError) return finish(self, s->writeError);
    if (s->closeQueued) return finish(self, asio::error::shut_down);
    if (done == data.size()) return finish(self, {});
    std::size_t piece = std::min(data.size() - done, kMaxWritePayload);
    s->frameData({static_cast<const std::uint8_t*>(data.data()) + done, piece}, kBinary);
    done += piece;
    waiting = true;
    first = false;  // before `self` (and this object with it) moves
    auto core = s;
    WsCore::Out o;
    o.data = true;
    o.done.emplace([self = std::move(self)](boost::system::error_code e) mutable { self(e); });
    core->enqueue(std::move(o));
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code ec) {
    std::size_t n = ec ? 0 : data.size();
    if (!first) return self.complete(ec, n);
    auto strand = s->strand;  // `s` lives in `self`, which moves
    asio::defer(strand, [self = std::move(self), ec, n]() mutable { self.complete(ec, n); });
  }
};

struct WriteOp {
  std::shared_ptr<WsCore> s;
  asio::const_buffer data;
  template <class Handler>
  void operator()(Handler handler) const {
    asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        WriteFrames{s, data}, handler, util::Executor(s->strand));
  }
};
struct WriteEnd {
  std::shared_ptr<WsCore> s;
  Result<std::size_t> operator()(boost::system::error_code ec, std::size_t n) const {
    if (ec == asio::error::shut_down) return util::fail(closedError());
    if (ec) return util::fail(s->error("write", ec));
    return n;
  }
};

Task<Result<void>> write(std::shared_ptr<WsCore> s, std::span<const std::uint8_t> data) {
  WriteOp start{s, asio::buffer(data.data(), data.size())};
  WriteEnd finish{s};
  auto op = detail::onStrand(s->strand, start, finish);
  auto wrote = co_await std::move(op);
  if (!wrote) co_return util::fail(wrote.error());
  co_return Result<void>{};
}

// After Close with no read under way: frames are read and dropped until the peer's close (or the
// grace ends the stream below).
Task<void> drainOp(std::shared_ptr<WsCore> s) {
  std::vector<std::uint8_t> sink(4096);
  auto finish = [](boost::system::error_code ec, std::size_t n) -> Result<std::size_t> {
    if (ec) return util::fail("drained");
    return n;
  };
  for (;;) {
    ReadOp start{s, asio::buffer(sink)};
    auto op = detail::onStrand(s->strand, start, finish);
    auto n = co_await std::move(op);
    if (!n || *n == 0) co_return;
  }
}

// Starts the closing handshake once: the close frame after the write under way, and the stream
// below closes when both close frames have passed or after kCloseGrace, whichever comes first.
// `drain`: nobody reads any more, so the session reads until the peer's close itself.
void startClose(const std::shared_ptr<WsCore>& s, bool drain) {
  {
    std::lock_guard lock(s->mu);
    if (!s->closing) {
      s->closing = true;
      auto raw = s->raw;
      s->grace = s->clock.schedule(kCloseGrace, [raw] { raw->Close(); });
    }
  }
  asio::dispatch(s->strand, [s, drain] {
    s->queueClose(1000, true);
    if (drain && !s->reading && !s->peerClosed && !s->readFailed) {
      auto op = drainOp(s);
      asio::co_spawn(s->strand, std::move(op), asio::detached);
    }
  });
}

// The opening handshake (RFC 6455, section 4): the request with the caller's headers, which
// replace ours of the same name, and a response that must switch protocols with the accept key
// of our nonce. Bytes after the response are frames already.
Task<Result<void>> handshakeOp(std::shared_ptr<WsCore> s, WsUrl url,
                               std::vector<std::pair<std::string, std::string>> headers) {
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return util::fail("websocket: no random source");
  std::string key = base64(nonce, sizeof nonce);
  http::request<http::empty_body> req(http::verb::get, url.target, 11);
  req.set(http::field::host, url.hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : headers) req.set(name, value);
  http::request_serializer<http::empty_body> sr(req);
  auto wrote = co_await http::async_write(s->io, sr, asio::as_tuple(asio::use_awaitable));
  if (auto ec = std::get<0>(wrote)) co_return util::fail(s->error("handshake failed", ec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a refusal's body is not read
  auto read =
      co_await http::async_read_header(s->io, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (auto ec = std::get<0>(read)) co_return util::fail(s->error("handshake failed", ec));
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    co_return util::fail("websocket: handshake refused with HTTP status " +
                         std::to_string(res.result_int()));
  }
  auto tokenIn = [](std::string_view list, std::string_view token) {
    for (auto part : http::token_list(list))
      if (beast::iequals(part, token)) return true;
    return false;
  };
  if (!beast::iequals(res[http::field::upgrade], "websocket") ||
      !tokenIn(res[http::field::connection], "upgrade")) {
    co_return util::fail("websocket: handshake failed: the server did not upgrade");
  }
  if (res[http::field::sec_websocket_accept] != acceptKey(key)) {
    co_return util::fail("websocket: handshake failed: wrong Sec-WebSocket-Accept");
  }
  auto rest = buffer.data();
  if (rest.size() > 0) {
    s->in.resize(std::max(s->in.size(), rest.size()));
    std::memcpy(s->in.data(), rest.data(), rest.size());
    s->inEnd = rest.size();
  }
  co_return Result<void>{};
}

// Reads and writes run their operation directly for the caller, a coroutine or the layer above,
// never in a coroutine of their own.
class WsStreamConn final : public net::StreamConn,
                           public detail::AsyncLayer,
                           public net::LayeredConn {
 public:
  explicit WsStreamConn(std::shared_ptr<WsCore> s) : s_(std::move(s)) {}
  ~WsStreamConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->raw; }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->isClosed()) co_return util::fail(closedError());
    if (buf.empty()) co_return std::size_t{0};
    ReadOp start{s_, asio::buffer(buf.data(), buf.size())};
    ReadEnd finish{s_};
    auto op = detail::onStrand(s_->strand, start, finish);
    co_return co_await std::move(op);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (!s_->canWrite()) co_return util::fail(closedError());
    auto op = write(s_, data);
    co_return co_await std::move(op);
  }
  Result<void> CloseRead() override {
    if (s_->isClosed()) return util::fail(closedError());
    return {};
  }
  // A websocket has no half-close: the closing handshake is the nearest thing, and the server's
  // close still reaches a pending Read as end of stream.
  Result<void> CloseWrite() override {
    if (s_->isClosed()) return util::fail(closedError());
    startClose(s_, false);
    return {};
  }
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    startClose(s_, true);
  }

  const detail::Strand& strand() const override { return s_->strand; }
  void asyncReadSome(asio::mutable_buffer buf, detail::LayerHandler h) override {
    if (s_->isClosed()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), ReadOp{s_, buf}, ReadEnd{s_});
  }
  void asyncWrite(asio::const_buffer data, detail::LayerHandler h) override {
    if (!s_->canWrite()) return detail::failLayer(s_->strand, std::move(h), closedError());
    detail::onLayer(s_->strand, std::move(h), WriteOp{s_, data}, WriteEnd{s_});
  }
  // Payload of the current frame that is buffered here.
  std::size_t readable() const override {
    if (!s_->inFrame) return 0;
    return std::min<std::uint64_t>(s_->frameLeft, s_->inEnd - s_->inPos);
  }
  std::optional<Result<std::size_t>> tryReadSome(asio::mutable_buffer buf) override {
    if (s_->isClosed() || s_->readFailed || s_->peerClosed || buf.size() == 0) return std::nullopt;
    std::size_t got = 0;
    std::string why;
    auto r = s_->consume(static_cast<std::uint8_t*>(buf.data()), buf.size(), got, false, why);
    if (got > 0) return got;
    // Anything else (a failure, the close) is the next read's to report.
    (void)r;
    return std::nullopt;
  }

 private:
  std::shared_ptr<WsCore> s_;
};

class WsPacketConn final : public net::DatagramConn {
 public:
  explicit WsPacketConn(std::shared_ptr<WsCore> s) : s_(std::move(s)) {}
  ~WsPacketConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (s_->isClosed()) co_return util::fail(closedError());
    // Messages are read whole into the session's buffer, then handed over.
    s_->message.resize(kMaxPacketMessage);
    ReadOp start{s_, asio::buffer(buf.data(), buf.size()), true};
    ReadEnd finish{s_, true};
    auto op = detail::onStrand(s_->strand, start, finish);
    auto n = co_await std::move(op);
    if (!n) co_return util::fail(n.error());
    if (*n > buf.size()) co_return util::fail("websocket: datagram larger than buffer");
    std::memcpy(buf.data(), s_->message.data(), *n);
    co_return *n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::uint8_t> data) override {
    if (!s_->canWrite()) co_return util::fail(closedError());
    if (data.size() > kMaxPacketMessage) co_return util::fail("websocket: datagram too large");
    auto op = write(s_, data);
    auto wrote = co_await std::move(op);
    if (!wrote) co_return util::fail(wrote.error());
    co_return data.size();
  }
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    startClose(s_, true);
  }

 private:
  std::shared_ptr<WsCore> s_;
};

struct Dialing {
  WsUrl url;
  std::shared_ptr<net::StreamEndpoint> inner;
  util::Clock* clock;
  WebsocketOptions options;
};

// Connects the inner endpoint, TLS for wss, and the opening handshake.
Task<Result<std::shared_ptr<WsCore>>> connectCore(util::Context ctx,
                                                  std::shared_ptr<const Dialing> d) {
  auto connect = d->inner->Connect(ctx);
  auto raw = co_await std::move(connect);
  if (!raw) co_return util::fail(raw.error());
  std::shared_ptr<net::StreamConn> next = *raw;
  if (d->url.tls) {
    auto handshake = tls::tlsClient(ctx, *raw, {d->url.host, d->options.caPem});
    auto secured = co_await std::move(handshake);
    if (!secured) co_return util::fail(util::Error::wrap("websocket", secured.error()));
    next = *secured;
  }
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<WsCore>(ex, next, *raw, *d->clock);
  auto rawConn = *raw;
  auto reg = ctx.onCancel([rawConn](const util::Error&) { rawConn->Close(); });
  auto op = handshakeOp(core, d->url, d->options.headers);
  auto shook = co_await asio::co_spawn(core->strand, std::move(op), asio::use_awaitable);
  reg.reset();
  if (auto err = ctx.err()) {
    next->Close();
    co_return util::fail(*err);
  }
  if (!shook) {
    next->Close();
    co_return util::fail(shook.error());
  }
  co_return core;
}

class WsStreamEndpoint final : public net::StreamEndpoint {
 public:
  WsStreamEndpoint(std::shared_ptr<const Dialing> d, bool closeSafe)
      : d_(std::move(d)), closeSafe_(closeSafe) {}
  Task<Result<std::shared_ptr<net::StreamConn>>> Connect(util::Context ctx) override {
    auto connect = connectCore(std::move(ctx), d_);
    auto core = co_await std::move(connect);
    if (!core) co_return util::fail(core.error());
    auto raw = (*core)->raw;
    auto conn = std::make_shared<WsStreamConn>(std::move(*core));
    if (!closeSafe_) co_return std::shared_ptr<net::StreamConn>(std::move(conn));
    co_return std::shared_ptr<net::StreamConn>(
        std::make_shared<wsCloseSafeConn>(std::move(conn), std::move(raw)));
  }

 private:
  std::shared_ptr<const Dialing> d_;
  bool closeSafe_;
};

class WsPacketEndpoint final : public net::PacketEndpoint {
 public:
  explicit WsPacketEndpoint(std::shared_ptr<const Dialing> d) : d_(std::move(d)) {}
  Task<Result<std::shared_ptr<net::DatagramConn>>> Connect(util::Context ctx) override {
    auto connect = connectCore(std::move(ctx), d_);
    auto core = co_await std::move(connect);
    if (!core) co_return util::fail(core.error());
    co_return std::shared_ptr<net::DatagramConn>(std::make_shared<WsPacketConn>(std::move(*core)));
  }

 private:
  std::shared_ptr<const Dialing> d_;
};

Result<std::shared_ptr<const Dialing>> prepare(std::string_view url,
                                               std::shared_ptr<net::StreamEndpoint> inner,
                                               util::Clock& clock, WebsocketOptions options) {
  if (!inner) return util::fail("websocket: inner endpoint must not be nil");
  auto parsed = parseUrl(url);
  if (!parsed) return util::fail(parsed.error());
  return std::make_shared<const Dialing>(
      Dialing{std::move(*parsed), std::move(inner), &clock, std::move(options)});
}

}  // namespace

Result<std::shared_ptr<net::StreamEndpoint>> newWebsocketStreamEndpoint(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options) {
  auto d = prepare(url, std::move(inner), clock, std::move(options));
  if (!d) return util::fail(d.error());
  return std::make_shared<WsStreamEndpoint>(std::move(*d), false);
}

Result<std::shared_ptr<net::StreamEndpoint>> newWebsocketStreamEndpointCloseSafe(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options) {
  auto d = prepare(url, std::move(inner), clock, std::move(options));
  if (!d) return util::fail(d.error());
  return std::make_shared<WsStreamEndpoint>(std::move(*d), true);
}

Result<std::shared_ptr<net::PacketEndpoint>> newWebsocketPacketEndpoint(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options) {
  auto d = prepare(url, std::move(inner), clock, std::move(options));
  if (!d) return util::fail(d.error());
  return std::make_shared<WsPacketEndpoint>(std::move(*d));
}

// --- wsCloseSafeConn

wsCloseSafeConn::wsCloseSafeConn(std::shared_ptr<net::StreamConn> ws,
                                 std::shared_ptr<net::StreamConn> rawConn)
    : StreamConn(std::move(ws)), raw(std::move(rawConn)) {}

wsCloseSafeConn::~wsCloseSafeConn() {
  Close();
}

Task<Result<std::size_t>> wsCloseSafeConn::Read(std::span<std::uint8_t> buf) {
  {
    std::lock_guard lock(mu);
    if (closed) co_return util::fail(closedError());
    ++inRead;
  }
  auto n = co_await StreamConn->Read(buf);
  std::lock_guard lock(mu);
  --inRead;
  co_return n;
}

Task<Result<void>> wsCloseSafeConn::Write(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu);
    if (closed) co_return util::fail(closedError());
    ++inWrite;
  }
  auto r = co_await StreamConn->Write(data);
  std::lock_guard lock(mu);
  --inWrite;
  co_return r;
}

Result<void> wsCloseSafeConn::CloseRead() {
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    ++inRead;
  }
  auto r = StreamConn->CloseRead();
  std::lock_guard lock(mu);
  --inRead;
  return r;
}

Result<void> wsCloseSafeConn::CloseWrite() {
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    ++inWrite;
  }
  auto r = StreamConn->CloseWrite();
  std::lock_guard lock(mu);
  --inWrite;
  return r;
}

void wsCloseSafeConn::Close() {
  int reading, writing;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    reading = inRead;
    writing = inWrite;
  }
  if (writing > 0) {
    // A closing frame now would wait behind the blocked write or cut into it.
    raw->Close();
  } else if (reading > 0) {
    // The close frame goes out and the reader sees the server's answer; the websocket layer
    // closes `raw` when that handshake ends, or after kCloseGrace.
    (void)StreamConn->CloseWrite();
    StreamConn->Close();
  } else {
    StreamConn->Close();
  }
}

}  // namespace proto::websocket
