#include "proto/vless/vless.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "net/tcp_socket.h"
#include "proto/detail/stream_packets.h"
#include "proto/server_address.h"
#include "proto/vless/address.h"

namespace asio = boost::asio;

namespace proto::vless {

namespace {

using util::Result;
using util::Task;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// Version, addon length and up to 255 bytes of addons.
constexpr std::size_t kMaxResponseHeader = 2 + 255;

struct VlessState {
  VlessState(util::Executor e, std::shared_ptr<net::StreamConn> l, std::string s,
             std::vector<std::uint8_t> h)
      : ex(std::move(e)), lower(std::move(l)), server(std::move(s)), header(std::move(h)) {}

  const util::Executor ex;
  const std::shared_ptr<net::StreamConn> lower;
  const std::string server;
  std::atomic<bool> closed{false};

  // The request header leaves once: with the first Write, or alone for a Read or CloseWrite that
  // comes first. A Write that finds it on its way alone waits until it is out.
  enum class Header { kPending, kSending, kSent };
  std::mutex mu;
  Header headerState = Header::kPending;
  std::vector<std::uint8_t> header;
  std::shared_ptr<util::Signal> headerAlone;  // fired when a header sent alone is out

  // The reader's own.
  bool responseDone = false;
  std::vector<std::uint8_t> early;  // payload read together with the response header
  std::size_t earlyAt = 0;

  util::Error wrapped(std::string_view step, const util::Error& cause) const {
    return wrapAtServer("vless: " + std::string(step), cause, server);
  }

  // Sends the header alone unless it is gone or going; then waits until it is out.
  static Task<Result<void>> flushHeader(std::shared_ptr<VlessState> s) {
    std::shared_ptr<util::Signal> sig;
    std::vector<std::uint8_t> header;
    {
      std::lock_guard lock(s->mu);
      if (s->headerState == Header::kSent) co_return Result<void>{};
      if (s->headerState == Header::kSending) {
        // A Write carries it; a read need not wait for that, since the server answers after it.
        if (!s->headerAlone) co_return Result<void>{};
        sig = s->headerAlone;
      } else {
        s->headerState = Header::kSending;
        s->headerAlone = util::Signal::make(s->ex);
        header = std::move(s->header);
      }
    }
    if (sig) {
      auto err = co_await sig->wait();
      if (err) co_return util::fail(*err);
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

  // Reads the response header; payload behind it is kept in `early`.
  static Task<Result<void>> readResponse(std::shared_ptr<VlessState> s) {
    auto flush = flushHeader(s);
    if (auto sent = co_await std::move(flush); !sent) co_return util::fail(sent.error());
    std::vector<std::uint8_t> buf(kMaxResponseHeader + 4096);
    std::size_t have = 0;
    // Each pass reads at least one byte; the header is at most kMaxResponseHeader bytes.
    for (;;) {
      auto read = s->lower->Read(std::span(buf).subspan(have));
      auto n = co_await std::move(read);
      if (!n) co_return util::fail(s->wrapped("response header", n.error()));
      if (*n == 0) {
        co_return util::fail(serverError(
            "vless: response header: the server closed the connection before answering (a wrong "
            "id or a refused destination)",
            s->server, util::ErrorFlag::kResetsFlow));
      }
      have += *n;
      auto parsed = parseResponseHeader(std::span(buf).first(have));
      if (!parsed) co_return util::fail(s->wrapped("response header", parsed.error()));
      if (*parsed == 0) continue;
      s->early.assign(buf.begin() + static_cast<std::ptrdiff_t>(*parsed),
                      buf.begin() + static_cast<std::ptrdiff_t>(have));
      s->earlyAt = 0;
      s->responseDone = true;
      co_return Result<void>{};
    }
  }

  static Task<void> closeWriteAfterHeader(std::shared_ptr<VlessState> s) {
    auto flush = flushHeader(s);
    auto sent = co_await std::move(flush);
    if (sent && !s->closed.load()) s->lower->CloseWrite();
  }
};

class VlessConn final : public net::StreamConn, public net::LayeredConn {
 public:
  explicit VlessConn(std::shared_ptr<VlessState> s) : s_(std::move(s)) {}
  ~VlessConn() override { Close(); }
  // The connection this layer runs over (what a drain looks through for the TCP socket).
  std::shared_ptr<net::StreamConn> NetConn() const override { return s_->lower; }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    if (s->closed.load()) co_return util::fail(closedError());
    if (buf.empty()) co_return std::size_t{0};
    if (!s->responseDone) {
      auto response = VlessState::readResponse(s);
      if (auto ok = co_await std::move(response); !ok) co_return util::fail(ok.error());
    }
    if (s->earlyAt < s->early.size()) {
      std::size_t n = std::min(buf.size(), s->early.size() - s->earlyAt);
      std::memcpy(buf.data(), s->early.data() + s->earlyAt, n);
      s->earlyAt += n;
      if (s->earlyAt == s->early.size()) {
        s->early.clear();
        s->early.shrink_to_fit();
        s->earlyAt = 0;
      }
      co_return n;
    }
    auto read = s->lower->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return util::fail(s->wrapped("read", n.error()));
    co_return *n;
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    if (s->closed.load()) co_return util::fail(closedError());
    std::vector<std::uint8_t> first;
    std::shared_ptr<util::Signal> wait;
    {
      std::lock_guard lock(s->mu);
      if (s->headerState == VlessState::Header::kPending) {
        s->headerState = VlessState::Header::kSending;
        first = std::move(s->header);
      } else if (s->headerState == VlessState::Header::kSending) {
        wait = s->headerAlone;
      }
    }
    if (!first.empty()) {
      // The header and the first bytes leave in one write, so in one packet.
      first.insert(first.end(), data.begin(), data.end());
      auto write = s->lower->Write(first);
      auto wrote = co_await std::move(write);
      {
        std::lock_guard lock(s->mu);
        s->headerState = VlessState::Header::kSent;
      }
      if (!wrote) co_return util::fail(s->wrapped("request header", wrote.error()));
      co_return Result<void>{};
    }
    if (wait) {
      if (auto err = co_await wait->wait()) co_return util::fail(*err);
    }
    if (data.empty()) co_return Result<void>{};
    auto write = s->lower->Write(data);
    auto wrote = co_await std::move(write);
    if (!wrote) co_return util::fail(s->wrapped("write", wrote.error()));
    co_return Result<void>{};
  }

  Result<void> CloseRead() override {
    if (s_->closed.load()) return util::fail(closedError());
    return s_->lower->CloseRead();
  }

  Result<void> CloseWrite() override {
    if (s_->closed.load()) return util::fail(closedError());
    {
      std::lock_guard lock(s_->mu);
      if (s_->headerState == VlessState::Header::kSent) return s_->lower->CloseWrite();
    }
    auto task = VlessState::closeWriteAfterHeader(s_);
    asio::co_spawn(s_->ex, std::move(task), asio::detached);
    return {};
  }

  void Close() override {
    if (s_->closed.exchange(true)) return;
    s_->lower->Close();
  }

 private:
  std::shared_ptr<VlessState> s_;
};

}  // namespace

std::vector<std::uint8_t> requestHeader(const Uuid& id, Command command,
                                        const net::Destination& dest) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 16 + 1 + 1 + 2 + 1 + 256);
  out.push_back(0);  // version
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0);  // no addons: no flow
  out.push_back(static_cast<std::uint8_t>(command));
  if (command != Command::kMux) appendPortAddress(dest, out);
  return out;
}

util::Result<std::size_t> parseResponseHeader(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::size_t{0};
  if (in[0] != 0) return util::fail("unsupported version " + std::to_string(in[0]));
  if (in.size() < 2) return std::size_t{0};
  std::size_t size = 2 + std::size_t{in[1]};
  if (in.size() < size) return std::size_t{0};
  return size;
}

std::shared_ptr<net::StreamConn> clientConn(util::Executor ex,
                                            std::shared_ptr<net::StreamConn> lower,
                                            const VlessOptions& options, Command command,
                                            const net::Destination& dest) {
  auto s = std::make_shared<VlessState>(std::move(ex), std::move(lower), options.server,
                                        requestHeader(options.id, command, dest));
  return std::make_shared<VlessConn>(std::move(s));
}

VlessDialer::VlessDialer(std::shared_ptr<net::StreamEndpoint> endpoint, VlessOptions options,
                         util::Clock& clock)
    : endpoint_(std::move(endpoint)), options_(std::move(options)), clock_(clock) {}

Task<Result<std::shared_ptr<net::StreamConn>>> VlessDialer::open(util::Context ctx, Command command,
                                                                 net::Destination dest) {
  auto connect = endpoint_->Connect(std::move(ctx));
  auto lower = co_await std::move(connect);
  if (!lower) co_return util::fail(wrapAtServer("vless: connect", lower.error(), options_.server));
  auto ex = co_await asio::this_coro::executor;
  co_return clientConn(ex, std::move(*lower), options_, command, dest);
}

Task<Result<std::shared_ptr<net::StreamConn>>> VlessDialer::DialStream(util::Context ctx,
                                                                       net::Destination dest) {
  auto opened = open(std::move(ctx), Command::kTcp, std::move(dest));
  co_return co_await std::move(opened);
}

Task<Result<std::shared_ptr<net::PacketConn>>> VlessDialer::DialPacket(util::Context ctx,
                                                                       net::Destination dest) {
  dest.network = net::Network::kUdp;
  auto opened = open(std::move(ctx), Command::kUdp, dest);
  auto stream = co_await std::move(opened);
  if (!stream) co_return util::fail(stream.error());
  auto ex = co_await asio::this_coro::executor;
  co_return detail::packetsOverStream(std::move(*stream), std::move(dest),
                                      detail::PacketFraming::kLengthPrefixed, ex, clock_, "vless");
}

Task<Result<std::shared_ptr<net::StreamConn>>> VlessDialer::DialMux(util::Context ctx) {
  auto opened = open(std::move(ctx), Command::kMux, net::Destination());
  co_return co_await std::move(opened);
}

}  // namespace proto::vless
