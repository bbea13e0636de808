#include "proto/detail/stream_packets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>

#include "proto/detail/inbox.h"
#include "util/fault.h"

namespace asio = boost::asio;

namespace proto::detail {

namespace {

using util::Result;
using util::Task;

constexpr std::size_t kMaxDatagram = 65535;

bool sameTarget(const net::Destination& a, const net::Destination& b) {
  return a.address == b.address && a.port == b.port;
}

struct PacketsState {
  PacketsState(std::shared_ptr<net::StreamConn> s, net::Destination d, PacketFraming f,
               util::Executor e, util::Clock& c, std::string p, std::size_t queueBytes)
      : stream(std::move(s)),
        dest(std::move(d)),
        framing(f),
        ex(std::move(e)),
        clock(c),
        protocol(std::move(p)),
        inbox(std::make_shared<Inbox>(queueBytes)) {
    dest.network = net::Network::kUdp;
  }

  const std::shared_ptr<net::StreamConn> stream;
  net::Destination dest;
  const PacketFraming framing;
  const util::Executor ex;
  util::Clock& clock;
  const std::string protocol;
  const std::shared_ptr<Inbox> inbox;
  std::atomic<bool> reading{false};
  std::atomic<bool> closed{false};

  // Moves datagrams from the stream into the inbox until the stream ends.
  static Task<void> pump(std::shared_ptr<PacketsState> s) {
    std::vector<std::uint8_t> buf(s->framing == PacketFraming::kMessages ? kMaxDatagram
                                                                         : 64 * 1024);
    std::size_t have = 0;
    std::optional<util::Error> end;
    try {
      for (;;) {
        auto read = s->stream->Read(std::span(buf).subspan(have));
        auto n = co_await std::move(read);
        if (!n) {
          end = n.error();
          break;
        }
        if (*n == 0) {
          if (have > 0) end = util::Error(s->protocol + ": udp: stream ended inside a datagram");
          break;
        }
        if (s->framing == PacketFraming::kMessages) {
          s->inbox->pushDatagram(std::span(buf).first(*n), s->dest);
          continue;
        }
        have += *n;
        std::size_t at = 0;
        while (have - at >= 2) {
          std::size_t len = (std::size_t{buf[at]} << 8) | buf[at + 1];
          if (have - at - 2 < len) break;
          s->inbox->pushDatagram(std::span(buf).subspan(at + 2, len), s->dest);
          at += 2 + len;
        }
        // A length field admits at most 65535 bytes, so a datagram and its length always fit.
        std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
                  buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
        have -= at;
        if (buf.size() - have < 2 + kMaxDatagram && buf.size() < 2 + 2 * kMaxDatagram) {
          buf.resize(2 + 2 * kMaxDatagram);
        }
      }
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.stream_packets", "recovered panic in a datagram reader",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      end = util::Error(s->protocol + ": udp: read failed");
    }
    s->inbox->finish(std::move(end));
  }
};

class StreamPacketConn final : public net::PacketConn {
 public:
  explicit StreamPacketConn(std::shared_ptr<PacketsState> s) : s_(std::move(s)) {}
  ~StreamPacketConn() override { Close(); }

  Task<Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    auto s = s_;
    if (!s->reading.exchange(true)) {
      auto task = PacketsState::pump(s);
      asio::co_spawn(s->ex, std::move(task), asio::detached);
    }
    auto read = s->inbox->readDatagram(buf, s->clock);
    co_return co_await std::move(read);
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                    net::Destination to) override {
    auto s = s_;
    if (s->closed.load()) co_return util::fail(util::Error("use of closed network connection"));
    if (!sameTarget(to, s->dest)) {
      co_return util::fail(util::Error(s->protocol + ": udp: this flow carries datagrams to one " +
                                       "destination only"));
    }
    if (data.size() > kMaxDatagram) {
      co_return util::fail(util::Error(s->protocol + ": udp: datagram too large"));
    }
    if (s->framing == PacketFraming::kMessages) {
      auto write = s->stream->Write(data);
      auto wrote = co_await std::move(write);
      if (!wrote) co_return util::fail(wrote.error());
      co_return data.size();
    }
    std::vector<std::uint8_t> framed;
    framed.reserve(2 + data.size());
    framed.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(data.size() & 0xff));
    framed.insert(framed.end(), data.begin(), data.end());
    auto write = s->stream->Write(framed);
    auto wrote = co_await std::move(write);
    if (!wrote) co_return util::fail(wrote.error());
    co_return data.size();
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    s_->inbox->setDeadline(when);
  }

  void Close() override {
    if (s_->closed.exchange(true)) return;
    s_->inbox->close(util::Error("use of closed network connection"));
    s_->stream->Close();
  }

 private:
  std::shared_ptr<PacketsState> s_;
};

}  // namespace

std::shared_ptr<net::PacketConn> packetsOverStream(std::shared_ptr<net::StreamConn> stream,
                                                   net::Destination dest, PacketFraming framing,
                                                   util::Executor ex, util::Clock& clock,
                                                   std::string protocol, std::size_t queueBytes) {
  auto s = std::make_shared<PacketsState>(std::move(stream), std::move(dest), framing,
                                          std::move(ex), clock, std::move(protocol), queueBytes);
  return std::make_shared<StreamPacketConn>(std::move(s));
}

}  // namespace proto::detail
