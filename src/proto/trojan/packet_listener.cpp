#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "proto/detail/packet_inbox.h"
#include "proto/server_address.h"
#include "proto/trojan/client.h"
#include "proto/trojan/frame.h"

namespace asio = boost::asio;

namespace proto::trojan {

namespace {

using util::Result;
using util::Task;

// Stream bytes read at once; a frame larger than this grows the buffer up to one whole frame.
constexpr std::size_t kReadChunk = 32 * 1024;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// One association: the stream to the server, the inbox its frames are read into by the pump (one
// coroutine for the association's life), and the order of writes, since a frame must never be
// interleaved with another.
struct Association {
  Association(std::shared_ptr<net::StreamConn> i, util::Executor e,
              std::shared_ptr<detail::PacketInbox> in, std::string k, std::string s)
      : inner(std::move(i)),
        ex(std::move(e)),
        inbox(std::move(in)),
        key(std::move(k)),
        server(std::move(s)) {}
  ~Association() { OPENSSL_cleanse(key.data(), key.size()); }

  const std::shared_ptr<net::StreamConn> inner;
  const util::Executor ex;
  const std::shared_ptr<detail::PacketInbox> inbox;

  std::mutex mu;
  std::string key;  // until the request has gone with the first datagram
  bool requestPending = true;
  std::shared_ptr<util::Signal> tail;  // the last write in line
  std::optional<util::Error> writeErr;
  bool closed = false;
  const std::string server;

  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    inbox->close();
    inner->Close();
  }

  util::Error error(std::string_view what, const util::Error& cause) const {
    return atServer(util::Error::wrap(what, cause), server);
  }

  static Task<void> pump(std::shared_ptr<Association> a) {
    std::vector<std::uint8_t> buf(kReadChunk);
    std::size_t have = 0;
    bool received = false;
    // Each pass takes stream bytes or ends; frames are taken out as soon as they are whole.
    for (;;) {
      if (buf.size() - have < kReadChunk / 2) buf.resize(have + kReadChunk);
      auto n = co_await a->inner->Read(std::span(buf).subspan(have));
      if (!n) {
        a->inbox->end(a->error("trojan: udp", n.error()));
        co_return;
      }
      if (*n == 0) {
        a->inbox->end(atServer(
            received ? util::Error("trojan: udp: server ended the association",
                                   util::ErrorFlag::kResetsFlow)
                     : util::Error("trojan: udp: server closed the connection before any data "
                                   "(wrong password, or the destination refused)",
                                   util::ErrorFlag::kResetsFlow),
            a->server));
        co_return;
      }
      received = true;
      have += *n;
      std::size_t at = 0;
      for (;;) {
        auto frame = parseUdpFrame(std::span(buf).subspan(at, have - at));
        if (!frame) {
          // The stream cannot be followed past a broken frame: this association ends.
          a->inbox->end(a->error("trojan: udp", frame.error()));
          a->inner->Close();
          co_return;
        }
        if (!*frame) break;
        auto payload = std::span(buf).subspan(at + (*frame)->payloadOffset, (*frame)->payloadSize);
        if (!a->inbox->push({payload.begin(), payload.end()}, std::move((*frame)->from))) {
          co_return;
        }
        at += (*frame)->size;
      }
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
                buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
      have -= at;
    }
  }
};

// Fires a write's place in line however the write ends, cancellation included, so the writes
// behind it never wait forever.
struct InLine {
  std::shared_ptr<util::Signal> mine;
  std::optional<util::Error> err;
  ~InLine() { mine->fire(err); }
};

class TrojanPacketConn final : public net::PacketConn {
 public:
  explicit TrojanPacketConn(std::shared_ptr<Association> a) : a_(std::move(a)) {}
  ~TrojanPacketConn() override { Close(); }

  Task<Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    auto inbox = a_->inbox;
    auto read = inbox->read(buf);
    co_return co_await std::move(read);
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                    net::Destination to) override {
    auto a = a_;
    if (data.size() > kMaxUdpPayload) {
      co_return util::fail("trojan: udp: datagram larger than 65535 bytes");
    }
    std::vector<std::uint8_t> wire;
    std::shared_ptr<util::Signal> prev;
    InLine line{util::Signal::make(a->ex), std::nullopt};
    {
      std::lock_guard lock(a->mu);
      if (a->closed) co_return util::fail(closedError());
      if (a->writeErr) co_return util::fail(*a->writeErr);
      if (a->requestPending) {
        // The request names the first datagram's destination; the server reads each frame's own.
        a->requestPending = false;
        appendRequest(a->key, kCmdUdpAssociate, to, wire);
        OPENSSL_cleanse(a->key.data(), a->key.size());
        a->key.clear();
      }
      prev = std::exchange(a->tail, line.mine);
    }
    appendUdpFrame(to, data, wire);
    if (prev) co_await prev->wait();
    auto write = a->inner->Write(wire);
    auto wrote = co_await std::move(write);
    OPENSSL_cleanse(wire.data(), std::min(wire.size(), std::size_t{64}));
    if (!wrote) {
      // The stream's framing is lost with a failed write: later writes fail too.
      auto err = a->error("trojan: udp: write", wrote.error());
      std::lock_guard lock(a->mu);
      if (!a->writeErr) a->writeErr = err;
      line.err = err;
      co_return util::fail(err);
    }
    co_return data.size();
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    a_->inbox->setDeadline(when);
  }
  void Close() override { a_->close(); }

 private:
  std::shared_ptr<Association> a_;
};

}  // namespace

util::Result<std::shared_ptr<PacketListener>> PacketListener::make(
    std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock, ClientOptions options) {
  if (!server) return util::fail("trojan: argument endpoint must not be nil");
  if (options.password.empty()) return util::fail("trojan: password must not be empty");
  return std::make_shared<PacketListener>(std::move(server), clock, std::move(options));
}

PacketListener::PacketListener(std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock,
                               ClientOptions options)
    : server_(std::move(server)),
      clock_(clock),
      key_(passwordKey(options.password)),
      options_(std::move(options)) {}

Task<Result<std::shared_ptr<net::PacketConn>>> PacketListener::ListenPacket(util::Context ctx) {
  auto connect = server_->Connect(std::move(ctx));
  auto inner = co_await std::move(connect);
  if (!inner) {
    co_return util::fail(wrapAtServer("trojan: dial server", inner.error(), options_.server));
  }
  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<detail::PacketInbox>(ex, clock_);
  auto a =
      std::make_shared<Association>(std::move(*inner), ex, std::move(inbox), key_, options_.server);
  auto pump = Association::pump(a);
  asio::co_spawn(ex, std::move(pump), asio::detached);
  co_return std::shared_ptr<net::PacketConn>(std::make_shared<TrojanPacketConn>(std::move(a)));
}

}  // namespace proto::trojan
