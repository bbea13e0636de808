// A stack on a ManualClock with recording handlers, and a scripted application-side TCP peer that
// speaks to it with crafted packets.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/stack/lwip_stack.h"
#include "core/stack/packets.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/udp_conn.h"
#include "test_support.h"
#include "util/clock.h"

namespace stacktest {

// Accepts every connection; Handle waits for `gate` when one is set, and fails when told to.
struct RecordingTcpHandler : stack::TCPConnHandler {
  struct Accepted {
    std::shared_ptr<stack::TcpConn> conn;
    stack::TcpEndpoint target;
  };
  std::vector<Accepted> accepted;
  std::shared_ptr<util::Signal> gate;
  bool fail = false;
  int returned = 0;

  util::Task<util::Result<void>> Handle(std::shared_ptr<stack::TcpConn> conn,
                                        stack::TcpEndpoint target) override {
    accepted.push_back({conn, target});
    if (gate) co_await gate->wait();
    ++returned;
    if (fail) co_return util::fail("dial refused");
    co_return util::Result<void>{};
  }
};

struct RecordingUdpHandler : stack::UDPConnHandler {
  struct Got {
    std::shared_ptr<stack::UdpConn> conn;
    Bytes data;
    stack::UdpEndpoint target;
  };
  std::vector<std::pair<std::shared_ptr<stack::UdpConn>, stack::UdpEndpoint>> connects;
  std::vector<Got> received;
  std::shared_ptr<util::Signal> gate;
  bool fail = false;

  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn> conn,
                                         stack::UdpEndpoint target) override {
    connects.emplace_back(conn, target);
    if (gate) co_await gate->wait();
    if (fail) co_return util::fail("no route");
    co_return util::Result<void>{};
  }
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                               std::span<const std::uint8_t> data,
                               stack::UdpEndpoint target) override {
    received.push_back({conn, Bytes(data.begin(), data.end()), target});
    return {};
  }
};

// The application's end of one TCP flow.
struct AppFlow {
  Ip4 app{}, dst{};
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0;  // next sequence number we send
  std::uint32_t ack = 0;  // next sequence number we expect from the stack
  std::uint16_t window = 65535;
  std::size_t cursor = 0;  // position in the fixture's packet log
  Bytes received;
  bool gotFin = false, gotRst = false;

  TcpSeg seg(std::uint8_t flags, Bytes payload = {}) const {
    return {app, dst, sport, dport, seq, ack, flags, window, std::move(payload)};
  }
  bool mine(const Parsed& p) const {
    return p.proto == 6 && p.src == dst && p.dst == app && p.sport == dport && p.dport == sport;
  }
};

class StackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stack::RegisterOutputFn([this](std::span<const std::uint8_t> p) -> util::Result<std::size_t> {
      Bytes packet(p.begin(), p.end());
      if (!divertTun || !divertTun(packet)) raw_.push_back(std::move(packet));
      return p.size();
    });
    tcpH = std::make_shared<RecordingTcpHandler>();
    udpH = std::make_shared<RecordingUdpHandler>();
    stack::RegisterTCPConnHandler(tcpH);
    stack::RegisterUDPConnHandler(udpH);
    auto s = stack::NewLWIPStack(io.get_executor(), clock);
    ASSERT_TRUE(s) << s.error().text();
    st = *s;
  }
  void TearDown() override {
    if (st) st->Close();
    drain();
    // A UDP connection holds its handler and the recording handler holds the connections it saw:
    // the records go, or the pair keeps itself alive.
    if (udpH) udpH->connects.clear(), udpH->received.clear();
    if (tcpH) tcpH->accepted.clear();
    stack::RegisterTCPConnHandler(nullptr);
    stack::RegisterUDPConnHandler(nullptr);
    stack::RegisterOutputFn(nullptr);
  }

  // Runs every ready task (handlers, hooks, wake-ups).
  void drain() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // Moves time in lwIP-timer steps, running ready tasks between them.
  void advance(util::Duration d, util::Duration step = std::chrono::milliseconds(250)) {
    for (util::Duration done{0}; done < d; done += step) {
      clock.advance(std::min(step, d - done));
      drain();
    }
  }
  void feed(const Bytes& p) {
    auto r = st->Write(p);
    ASSERT_TRUE(r) << r.error().text();
    drain();
  }
  // Every packet the stack has sent so far, parsed.
  const std::vector<Parsed>& log() {
    for (; parsedUpTo_ < raw_.size(); ++parsedUpTo_) {
      auto p = parse(raw_[parsedUpTo_]);
      EXPECT_TRUE(p.has_value()) << "unparsable packet from the stack";
      if (p) log_.push_back(*p);
    }
    return log_;
  }

  // Handshake from `app:sport` to `dst:dport`; returns the flow after the stack's SYN-ACK.
  AppFlow open(Ip4 dst, std::uint16_t dport, Ip4 app = {10, 0, 0, 2}, std::uint16_t sport = 0) {
    AppFlow f;
    f.app = app;
    f.dst = dst;
    f.sport = sport != 0 ? sport : nextPort_++;
    f.dport = dport;
    f.seq = 1000;
    f.cursor = log().size();
    auto syn = f.seg(kSyn);
    syn.mss = true;
    feed(tcp(syn));
    f.seq += 1;
    for (; f.cursor < log().size(); ++f.cursor) {
      const Parsed& p = log()[f.cursor];
      if (f.mine(p) && p.flags == (kSyn | kAck)) {
        f.ack = p.seq + 1;
        ++f.cursor;
        feed(tcp(f.seg(kAck)));
        return f;
      }
    }
    ADD_FAILURE() << "no SYN-ACK";
    return f;
  }
  void send(AppFlow& f, const Bytes& data, std::uint8_t extra = 0) {
    feed(tcp(f.seg(kAck | kPsh | extra, data)));
    f.seq += static_cast<std::uint32_t>(data.size()) + ((extra & kFin) ? 1 : 0);
  }
  void sendFin(AppFlow& f) {
    feed(tcp(f.seg(kAck | kFin)));
    f.seq += 1;
  }
  // Takes in what the stack sent on this flow; when `ackIt`, acknowledges it and goes on taking
  // what the acknowledgements release.
  void absorb(AppFlow& f, bool ackIt = true) {
    for (int round = 0; round < 1000 && absorbOnce(f, ackIt) && ackIt; ++round) {
    }
  }
  bool absorbOnce(AppFlow& f, bool ackIt) {
    bool moved = false;
    for (; f.cursor < log().size(); ++f.cursor) {
      const Parsed p = log()[f.cursor];
      if (!f.mine(p)) continue;
      EXPECT_TRUE(p.checksumsOk);
      if (p.flags & kRst) f.gotRst = true;
      // In order, or overlapping what we already have (retransmissions, window probes).
      const std::uint32_t off = f.ack - p.seq;
      if (off <= p.payload.size() && (off < p.payload.size() || (p.flags & kFin))) {
        f.received.insert(f.received.end(), p.payload.begin() + off, p.payload.end());
        f.ack += static_cast<std::uint32_t>(p.payload.size() - off);
        if ((p.flags & kFin) && !f.gotFin) {
          f.gotFin = true;
          f.ack += 1;
        }
        moved = true;
      }
    }
    if (moved && ackIt) feed(tcp(f.seg(kAck)));
    return moved;
  }

  util::Result<std::size_t> read(const std::shared_ptr<stack::TcpConn>& c, Bytes& into,
                                 std::size_t max = 65536) {
    std::vector<std::uint8_t> buf(max);
    auto r = testing_support::run(io, c->Read(buf));
    if (r) into.insert(into.end(), buf.begin(), buf.begin() + *r);
    return r;
  }
  util::Result<void> write(const std::shared_ptr<stack::TcpConn>& c, const Bytes& data) {
    return testing_support::run(io, c->Write(data));
  }

  boost::asio::io_context io;
  util::ManualClock clock;
  // When set, sees each packet the TUN sends first; what it takes stays out of the log.
  std::function<bool(const Bytes&)> divertTun;
  std::shared_ptr<stack::LwipStack> st;
  std::shared_ptr<RecordingTcpHandler> tcpH;
  std::shared_ptr<RecordingUdpHandler> udpH;

 private:
  std::vector<Bytes> raw_;
  std::vector<Parsed> log_;
  std::size_t parsedUpTo_ = 0;
  std::uint16_t nextPort_ = 40000;
};

}  // namespace stacktest
