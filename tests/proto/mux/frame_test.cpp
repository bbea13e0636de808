// Mux.Cool frames: what we write parses back to the same frames whatever pieces the carrier
// delivers them in, and malformed frames (lengths out of bounds, unknown status, network or
// address type) are errors rather than reads past the buffer.
#include <gtest/gtest.h>

#include "proto/mux/frame.h"
#include "proto/test_peers.h"
#include "test_support.h"

namespace proto::mux {
namespace {

std::vector<std::uint8_t> frames() {
  std::vector<std::uint8_t> out;
  auto tcp = *net::Destination::parse("example.com:443", net::Network::kTcp);
  auto udp = *net::Destination::parse("[2001:db8::1]:53", net::Network::kUdp);
  appendFrame(out, {1, Status::kNew, 0, tcp});
  const std::string big = testing_support::pseudoRandomText(65535, 3);
  appendFrame(out, {1, Status::kKeep, 0, std::nullopt},
              {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  appendFrame(out, {2, Status::kNew, 0, udp}, testing_support::bytes("query"));
  appendFrame(out, {0, Status::kKeepAlive, 0, std::nullopt});
  appendFrame(out, {1, Status::kEnd, kOptError, std::nullopt});
  return out;
}

TEST(MuxFrameTest, RoundTripInAnyPieces) {
  auto wire = frames();
  for (std::size_t piece : {1u, 5u, 4096u, 200000u}) {
    SCOPED_TRACE(piece);
    FrameParser p;
    std::vector<FrameMeta> metas;
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      std::size_t n = std::min(piece, wire.size() - at);
      auto room = p.prepare(n);
      std::copy_n(wire.begin() + static_cast<long>(at), n, room.begin());
      p.commit(n);
      for (;;) {
        auto f = p.next();
        ASSERT_TRUE(f) << f.error().text();
        if (!*f) break;
        metas.push_back((*f)->meta);
        sizes.push_back((*f)->data.size());
      }
    }
    ASSERT_EQ(metas.size(), 5u);
    EXPECT_EQ(metas[0].status, Status::kNew);
    ASSERT_TRUE(metas[0].target);
    EXPECT_EQ(metas[0].target->hostPort(), "example.com:443");
    EXPECT_EQ(sizes[1], 65535u);
    EXPECT_EQ(metas[2].target->network, net::Network::kUdp);
    EXPECT_EQ(metas[2].target->hostPort(), "[2001:db8::1]:53");
    EXPECT_EQ(sizes[2], 5u);
    EXPECT_EQ(metas[3].status, Status::kKeepAlive);
    EXPECT_EQ(metas[4].option & kOptError, kOptError);
    EXPECT_EQ(p.buffered(), 0u);
  }
}

TEST(MuxFrameTest, MalformedFramesAreErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
  };
  const Case cases[] = {
      {"metadata too short", {0, 3, 0, 1, 2}},
      {"metadata too long", {0x10, 0x00}},
      {"unknown status", {0, 4, 0, 1, 9, 0}},
      {"unknown network", {0, 8, 0, 1, 1, 0, 7, 0, 80, 1}},
      {"unknown address type", {0, 8, 0, 1, 1, 0, 1, 0, 80, 9}},
      {"truncated address", {0, 8, 0, 1, 1, 0, 1, 0, 80, 1}},
      {"domain longer than metadata", {0, 9, 0, 1, 1, 0, 1, 0, 80, 2, 40}},
  };
  for (const auto& c : cases) {
    FrameParser p;
    auto room = p.prepare(c.wire.size());
    std::copy(c.wire.begin(), c.wire.end(), room.begin());
    p.commit(c.wire.size());
    auto f = p.next();
    EXPECT_FALSE(f) << c.name;
  }
}

}  // namespace
}  // namespace proto::mux
