#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "proto/detail/packet_inbox.h"
#include "proto/server_address.h"
#include "proto/socks5/address.h"
#include "proto/socks5/client.h"
#include "proto/socks5/handshake.h"

namespace asio = boost::asio;

namespace proto::socks5 {

namespace {

using util::Result;
using util::Task;

constexpr std::size_t kMaxDatagram = 65535;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// One association: the control connection, the datagram side toward the relay, and the inbox the
// relay's datagrams wait in. Two coroutines serve it for its whole life: the pump reads the relay
// and the watch waits for the control connection to end; Close ends both.
struct Association {
  Association(std::shared_ptr<net::StreamConn> c, std::shared_ptr<net::DatagramConn> r,
              std::shared_ptr<detail::PacketInbox> i, std::string s)
      : control(std::move(c)), relay(std::move(r)), inbox(std::move(i)), server(std::move(s)) {}

  const std::shared_ptr<net::StreamConn> control;
  const std::shared_ptr<net::DatagramConn> relay;
  const std::shared_ptr<detail::PacketInbox> inbox;
  const std::string server;
  std::atomic<bool> closed{false};

  void close() {
    if (closed.exchange(true)) return;
    inbox->close();
    relay->Close();
    control->Close();
  }

  static Task<void> pump(std::shared_ptr<Association> a) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    // Ends when the relay's side fails, which close() and the watch bring about.
    for (;;) {
      auto n = co_await a->relay->Read(buf);
      if (!n) {
        a->inbox->end(atServer(util::Error::wrap("socks5: udp relay", n.error()), a->server));
        co_return;
      }
      auto datagram = std::span<const std::uint8_t>(buf).first(*n);
      // A malformed datagram is dropped, as a socket drops one that fails its checksum.
      auto header = parseDatagramHeader(datagram);
      if (!header) continue;
      auto payload = datagram.subspan(header->size);
      if (!a->inbox->push({payload.begin(), payload.end()}, std::move(header->from))) co_return;
    }
  }

  static Task<void> watch(std::shared_ptr<Association> a) {
    std::array<std::uint8_t, 512> buf{};
    // The server sends nothing more on the control connection; whatever comes is skipped until
    // the connection ends.
    for (;;) {
      auto n = co_await a->control->Read(buf);
      if (n && *n > 0) continue;
      a->inbox->end(atServer(util::Error("socks5: udp associate: control connection ended",
                                         util::ErrorFlag::kResetsFlow),
                             a->server));
      a->relay->Close();
      co_return;
    }
  }
};

class Socks5PacketConn final : public net::PacketConn {
 public:
  explicit Socks5PacketConn(std::shared_ptr<Association> a) : a_(std::move(a)) {}
  ~Socks5PacketConn() override { Close(); }

  Task<Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    auto inbox = a_->inbox;
    auto read = inbox->read(buf);
    co_return co_await std::move(read);
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                    net::Destination to) override {
    auto a = a_;
    if (a->closed.load()) co_return util::fail(closedError());
    std::vector<std::uint8_t> datagram;
    datagram.reserve(3 + kMaxAddressSize + data.size());
    appendDatagramHeader(to, datagram);
    datagram.insert(datagram.end(), data.begin(), data.end());
    auto write = a->relay->Write(datagram);
    auto wrote = co_await std::move(write);
    if (!wrote) co_return util::fail(wrote.error());
    co_return data.size();
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    a_->inbox->setDeadline(when);
  }
  void Close() override { a_->close(); }

 private:
  std::shared_ptr<Association> a_;
};

// The relay the server named; its unspecified address stands for the server's own host.
Result<net::Destination> relayOf(const Reply& reply, const std::string& server) {
  net::Destination relay(reply.bound.address, reply.bound.port, net::Network::kUdp);
  if (relay.port == 0) return util::fail("server named no relay port");
  if (!relay.isIp() || !relay.address.ipAddress().is_unspecified()) return relay;
  auto hp = net::splitHostPort(server);
  if (!hp) return util::fail("server named no relay address, and its own host is unknown");
  auto host = net::Address::parse(hp->first);
  if (!host) return util::fail("server named no relay address, and its own host is unknown");
  relay.address = std::move(*host);
  return relay;
}

}  // namespace

util::Result<std::shared_ptr<PacketListener>> PacketListener::make(
    std::shared_ptr<net::StreamEndpoint> server, std::shared_ptr<net::PacketDialer> udp,
    util::Clock& clock, ClientOptions options) {
  if (!server) return util::fail("socks5: argument endpoint must not be nil");
  if (!udp) return util::fail("socks5: argument packet dialer must not be nil");
  if (auto ok = checkOptions(options); !ok) return util::fail(ok.error());
  return std::make_shared<PacketListener>(std::move(server), std::move(udp), clock,
                                          std::move(options));
}

Task<Result<std::shared_ptr<net::PacketConn>>> PacketListener::ListenPacket(util::Context ctx) {
  auto at = [this](std::string_view prefix, const util::Error& e, std::string_view relay = {}) {
    return util::fail(wrapAtServer(prefix, e, options_.server, relay));
  };
  auto connect = server_->Connect(ctx);
  auto control = co_await std::move(connect);
  if (!control) co_return at("socks5: dial server", control.error());
  // The client's own address is not known before its first datagram: all zeros, as the RFC
  // allows.
  net::Destination any(net::Address(), 0, net::Network::kUdp);
  auto shake = handshake(ctx, clock_, *control, options_, kCmdUdpAssociate, any);
  auto reply = co_await std::move(shake);
  if (!reply) co_return util::fail(reply.error());
  auto relay = relayOf(*reply, options_.server);
  if (!relay) {
    (*control)->Close();
    co_return at("socks5: udp associate", relay.error());
  }
  auto dial = udp_->DialPacket(ctx, *relay);
  auto datagrams = co_await std::move(dial);
  if (!datagrams) {
    (*control)->Close();
    co_return at("socks5: udp relay", datagrams.error(), relay->hostPort());
  }
  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<detail::PacketInbox>(ex, clock_);
  auto a = std::make_shared<Association>(std::move(*control), std::move(*datagrams),
                                         std::move(inbox), options_.server);
  auto pump = Association::pump(a);
  asio::co_spawn(ex, std::move(pump), asio::detached);
  auto watch = Association::watch(a);
  asio::co_spawn(ex, std::move(watch), asio::detached);
  co_return std::shared_ptr<net::PacketConn>(std::make_shared<Socks5PacketConn>(std::move(a)));
}

}  // namespace proto::socks5
