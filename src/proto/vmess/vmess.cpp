#include "proto/vmess/vmess.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>

#include "net/tcp_socket.h"
#include "proto/detail/stream_packets.h"
#include "proto/detail/waker.h"
#include "proto/server_address.h"

namespace asio = boost::asio;

namespace proto::vmess {

namespace {

using util::Result;
using util::Task;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// Sealed length, and the sealed header of at most 4 + 255 bytes.
constexpr std::size_t kMaxResponseHeader = 18 + 259 + 16;
constexpr std::size_t kReadBuffer = 64 * 1024;

struct VmessState {
  VmessState(util::Executor e, std::shared_ptr<net::StreamConn> l, std::string s, ChunkSealer se,
             ChunkOpener op, std::vector<std::uint8_t> h, Key16 rk, Key16 riv, std::uint8_t auth,
             bool msg, bool zero)
      : ex(std::move(e)),
        lower(std::move(l)),
        server(std::move(s)),
        messages(msg),
        zeroSecurity(zero),
        sealer(std::move(se)),
        header(std::move(h)),
        opener(std::move(op)),
        respKey(rk),
        respIv(riv),
        responseAuth(auth) {}

  const util::Executor ex;
  const std::shared_ptr<net::StreamConn> lower;
  const std::string server;
  const bool messages;
  const bool zeroSecurity;
  std::atomic<bool> closed{false};

  // Write side. The header leaves once, with the first bytes or alone for an early Read.
  enum class Header { kPending, kSending, kSent };
  std::mutex mu;
  ChunkSealer sealer;
  Header headerState = Header::kPending;
  std::vector<std::uint8_t> header;
  std::shared_ptr<util::Signal> headerAlone;
  bool writing = false;      // a Write is between sealing and the end of its lower write
  bool writeClosed = false;  // CloseWrite was called
  detail::Waker writeIdle;   // CloseWrite's sender waits here for the Write in flight

  // Read side: the reader's own.
  ChunkOpener opener;
  const Key16 respKey, respIv;
  const std::uint8_t responseAuth;
  bool responseDone = false;
  std::vector<std::uint8_t> readBuf;

  util::Error wrapped(std::string_view step, const util::Error& cause) const {
    return wrapAtServer("vmess: " + std::string(step), cause, server);
  }

  static Task<Result<void>> flushHeader(std::shared_ptr<VmessState> s) {
    std::shared_ptr<util::Signal> sig;
    std::vector<std::uint8_t> header;
    {
      std::lock_guard lock(s->mu);
      if (s->headerState == Header::kSent) co_return Result<void>{};
      if (s->headerState == Header::kSending) {
        if (!s->headerAlone) co_return Result<void>{};
        sig = s->headerAlone;
      } else {
        s->headerState = Header::kSending;
        s->headerAlone = util::Signal::make(s->ex);
        header = std::move(s->header);
      }
    }
    if (sig) {
      if (auto err = co_await sig->wait()) co_return util::fail(*err);
      co_return Result<void>{};
    }
    auto write = s->lower->Write(header);
    auto wrote = co_await std::move(write);
    std::optional<util::Error> err;
    if (!wrote) err = s->wrapped("request header", wrote.error());
    std::shared_ptr<util::Signal> done;
    {
      std::lock_guard lock(s->mu);
      s->headerState = Header::kSent;
      done = s->headerAlone;
    }
    done->fire(err);
    if (err) co_return util::fail(*err);
    co_return Result<void>{};
  }

  static Task<Result<void>> readResponse(std::shared_ptr<VmessState> s) {
    auto flush = flushHeader(s);
    if (auto sent = co_await std::move(flush); !sent) co_return util::fail(sent.error());
    s->readBuf.resize(kReadBuffer);
    std::size_t have = 0;
    // Each pass reads at least one byte; the header is at most kMaxResponseHeader bytes.
    for (;;) {
      auto read = s->lower->Read(std::span(s->readBuf).subspan(have));
      auto n = co_await std::move(read);
      if (!n) co_return util::fail(s->wrapped("response header", n.error()));
      if (*n == 0) {
        co_return util::fail(serverError(
            "vmess: response header: the server closed the connection before answering (a wrong "
            "id, a clock more than two minutes off, or a refused destination)",
            s->server, util::ErrorFlag::kResetsFlow));
      }
      have += *n;
      auto parsed = openResponseHeader(std::span(s->readBuf).first(have), s->respKey, s->respIv,
                                       s->responseAuth);
      if (!parsed) {
        co_return util::fail(
            s->wrapped("response header", parsed.error().withFlags(util::ErrorFlag::kResetsFlow)));
      }
      if (*parsed == 0) {
        if (have >= kMaxResponseHeader) {
          co_return util::fail(serverError("vmess: response header: too long", s->server,
                                           util::ErrorFlag::kResetsFlow));
        }
        continue;
      }
      s->responseDone = true;
      auto fed = s->opener.feed(std::span(s->readBuf).subspan(*parsed, have - *parsed));
      if (!fed) co_return util::fail(atServer(fed.error(), s->server));
      co_return Result<void>{};
    }
  }

  // Sends `bytes` once no Write is in flight; with `endOfStream`, half-closes below when the
  // security has no end chunk.
  static Task<void> sendAfterWrites(std::shared_ptr<VmessState> s, std::vector<std::uint8_t> bytes,
                                    bool headerIncluded) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->writing) {
          s->writing = true;
          break;
        }
      }
      if (!co_await s->writeIdle.wait()) co_return;
    }
    if (!headerIncluded) {
      auto flush = flushHeader(s);
      if (auto sent = co_await std::move(flush); !sent) co_return;
    }
    bool ok = true;
    if (!bytes.empty() && !s->closed.load()) {
      auto write = s->lower->Write(bytes);
      ok = (co_await std::move(write)).has_value();
    }
    {
      std::lock_guard lock(s->mu);
      s->writing = false;
      if (headerIncluded) s->headerState = Header::kSent;
    }
    if (ok && s->zeroSecurity && !s->closed.load()) s->lower->CloseWrite();
  }
};

class VmessConn final : public net::StreamConn, public net::LayeredConn {
 public:
  explicit VmessConn(std::shared_ptr<VmessState> s) : s_(std::move(s)) {}
  ~VmessConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->lower; }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    if (s->closed.load()) co_return util::fail(closedError());
    if (buf.empty()) co_return std::size_t{0};
    if (!s->responseDone) {
      auto response = VmessState::readResponse(s);
      if (auto ok = co_await std::move(response); !ok) co_return util::fail(ok.error());
    }
    // Each pass returns or feeds the opener at least one byte.
    for (;;) {
      if (s->messages ? s->opener.hasMessage() : s->opener.available() > 0) {
        co_return s->opener.take(buf, s->messages);
      }
      if (s->opener.ended()) co_return std::size_t{0};
      auto read = s->lower->Read(s->readBuf);
      auto n = co_await std::move(read);
      if (!n) co_return util::fail(s->wrapped("read", n.error()));
      if (*n == 0) {
        if (s->opener.midChunk()) {
          co_return util::fail(serverError("vmess: body: stream ended inside a chunk", s->server,
                                           util::ErrorFlag::kResetsFlow));
        }
        co_return std::size_t{0};
      }
      auto fed = s->opener.feed(std::span(s->readBuf).first(*n));
      if (!fed) co_return util::fail(atServer(fed.error(), s->server));
    }
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    if (s->closed.load()) co_return util::fail(closedError());
    std::vector<std::uint8_t> wire;
    std::shared_ptr<util::Signal> wait;
    bool withHeader = false;
    {
      std::lock_guard lock(s->mu);
      if (s->writeClosed) co_return util::fail(util::Error("vmess: write after close-write"));
      if (s->headerState == VmessState::Header::kPending) {
        s->headerState = VmessState::Header::kSending;
        wire = std::move(s->header);
        withHeader = true;
      } else if (s->headerState == VmessState::Header::kSending) {
        wait = s->headerAlone;
      }
      if (auto ok = s->sealer.seal(data, wire, s->messages); !ok) {
        co_return util::fail(ok.error());
      }
      s->writing = true;
    }
    Result<void> wrote;
    if (wait) {
      if (auto err = co_await wait->wait()) wrote = util::fail(*err);
    }
    if (wrote && !wire.empty()) {
      auto write = s->lower->Write(wire);
      wrote = co_await std::move(write);
      if (!wrote)
        wrote = util::fail(s->wrapped(withHeader ? "request header" : "write", wrote.error()));
    }
    {
      std::lock_guard lock(s->mu);
      s->writing = false;
      if (withHeader) s->headerState = VmessState::Header::kSent;
    }
    s->writeIdle.notify();
    co_return wrote;
  }

  Result<void> CloseRead() override {
    if (s_->closed.load()) return util::fail(closedError());
    return s_->lower->CloseRead();
  }

  Result<void> CloseWrite() override {
    if (s_->closed.load()) return util::fail(closedError());
    std::vector<std::uint8_t> wire;
    bool withHeader = false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->writeClosed) return {};
      s_->writeClosed = true;
      if (s_->headerState == VmessState::Header::kPending) {
        s_->headerState = VmessState::Header::kSending;
        wire = std::move(s_->header);
        withHeader = true;
      }
      if (auto ok = s_->sealer.sealEnd(wire); !ok) return ok;
    }
    auto task = VmessState::sendAfterWrites(s_, std::move(wire), withHeader);
    asio::co_spawn(s_->ex, std::move(task), asio::detached);
    return {};
  }

  void Close() override {
    if (s_->closed.exchange(true)) return;
    s_->lower->Close();
    s_->writeIdle.notify();
  }

 private:
  std::shared_ptr<VmessState> s_;
};

}  // namespace

bool cpuHasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__) || defined(__s390x__)
  return true;
#else
  return false;
#endif
}

util::Result<Security> parseSecurity(std::string_view name) {
  if (name.empty() || name == "auto") {
    return cpuHasAesInstructions() ? Security::kAes128Gcm : Security::kChacha20Poly1305;
  }
  if (name == "aes-128-gcm") return Security::kAes128Gcm;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  return util::fail(util::Error("vmess: unsupported security \"" + std::string(name) + "\"",
                                util::ErrorFlag::kUnsupported));
}

util::Result<std::shared_ptr<net::StreamConn>> clientConn(
    util::Executor ex, std::shared_ptr<net::StreamConn> lower, util::Clock& clock,
    const VmessOptions& options, Command command, const net::Destination& dest) {
  if (options.alterId != 0) {
    return util::fail(
        util::Error("vmess: the legacy header (alterId > 0) is not supported; use alterId 0 (AEAD)",
                    util::ErrorFlag::kUnsupported));
  }
  if (command == Command::kUdp && options.security == Security::kZero) {
    return util::fail(util::Error("vmess: udp needs chunks, which the security \"zero\" leaves out",
                                  util::ErrorFlag::kUnsupported));
  }
  BodyFormat format = bodyFormat(options.security);
  Instruction in;
  RAND_bytes(in.bodyIv.data(), static_cast<int>(in.bodyIv.size()));
  RAND_bytes(in.bodyKey.data(), static_cast<int>(in.bodyKey.size()));
  RAND_bytes(&in.responseAuth, 1);
  std::uint8_t padLen = 0;
  RAND_bytes(&padLen, 1);
  in.padding.resize(padLen % 16);
  if (!in.padding.empty()) RAND_bytes(in.padding.data(), static_cast<int>(in.padding.size()));
  in.options = format.options();
  in.security = format.securityByte;
  in.command = command;
  in.dest = dest;

  std::array<std::uint8_t, 4> authRand;
  std::array<std::uint8_t, 8> nonce;
  RAND_bytes(authRand.data(), 4);
  RAND_bytes(nonce.data(), 8);
  std::int64_t now = clock.wallNowNs() / 1'000'000'000;
  auto plain = encodeInstruction(in);
  auto header = sealRequestHeader(commandKey(options.id), plain, now, authRand, nonce);

  auto sealer = ChunkSealer::make(options.security, in.bodyKey, in.bodyIv);
  if (!sealer) return util::fail(sealer.error());
  Key16 respKey = responseKey(in.bodyKey);
  Key16 respIv = responseKey(in.bodyIv);
  auto opener = ChunkOpener::make(options.security, respKey, respIv);
  if (!opener) return util::fail(opener.error());
  auto s = std::make_shared<VmessState>(std::move(ex), std::move(lower), options.server,
                                        std::move(*sealer), std::move(*opener), std::move(header),
                                        respKey, respIv, in.responseAuth, command == Command::kUdp,
                                        options.security == Security::kZero);
  return std::shared_ptr<net::StreamConn>(std::make_shared<VmessConn>(std::move(s)));
}

util::Result<std::shared_ptr<VmessDialer>> VmessDialer::make(
    std::shared_ptr<net::StreamEndpoint> endpoint, VmessOptions options, util::Clock& clock) {
  if (options.alterId != 0) {
    return util::fail(
        util::Error("vmess: the legacy header (alterId > 0) is not supported; use alterId 0 (AEAD)",
                    util::ErrorFlag::kUnsupported));
  }
  return std::make_shared<VmessDialer>(std::move(endpoint), std::move(options), clock);
}

VmessDialer::VmessDialer(std::shared_ptr<net::StreamEndpoint> endpoint, VmessOptions options,
                         util::Clock& clock)
    : endpoint_(std::move(endpoint)), options_(std::move(options)), clock_(clock) {}

Task<Result<std::shared_ptr<net::StreamConn>>> VmessDialer::open(util::Context ctx, Command command,
                                                                 net::Destination dest) {
  auto connect = endpoint_->Connect(std::move(ctx));
  auto lower = co_await std::move(connect);
  if (!lower) co_return util::fail(wrapAtServer("vmess: connect", lower.error(), options_.server));
  auto ex = co_await asio::this_coro::executor;
  co_return clientConn(ex, std::move(*lower), clock_, options_, command, dest);
}

Task<Result<std::shared_ptr<net::StreamConn>>> VmessDialer::DialStream(util::Context ctx,
                                                                       net::Destination dest) {
  auto opened = open(std::move(ctx), Command::kTcp, std::move(dest));
  co_return co_await std::move(opened);
}

Task<Result<std::shared_ptr<net::PacketConn>>> VmessDialer::DialPacket(util::Context ctx,
                                                                       net::Destination dest) {
  dest.network = net::Network::kUdp;
  auto opened = open(std::move(ctx), Command::kUdp, dest);
  auto stream = co_await std::move(opened);
  if (!stream) co_return util::fail(stream.error());
  auto ex = co_await asio::this_coro::executor;
  co_return detail::packetsOverStream(std::move(*stream), std::move(dest),
                                      detail::PacketFraming::kMessages, ex, clock_, "vmess");
}

Task<Result<std::shared_ptr<net::StreamConn>>> VmessDialer::DialMux(util::Context ctx) {
  auto opened = open(std::move(ctx), Command::kMux, net::Destination());
  co_return co_await std::move(opened);
}

}  // namespace proto::vmess
