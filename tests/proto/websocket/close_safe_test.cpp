// wsCloseSafeConn decides how to close from what is in progress; scripted connections show which
// of the websocket and the raw stream it closes in each case.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proto/websocket/websocket.h"
#include "test_support.h"

namespace proto::websocket {
namespace {

using util::Result;
using util::Task;

// Reads and writes block until released; the closes are recorded.
class ScriptedConn final : public net::StreamConn {
 public:
  explicit ScriptedConn(util::Executor ex)
      : readRelease(util::Signal::make(ex)), writeRelease(util::Signal::make(ex)) {}
  Task<Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    co_await readRelease->wait();
    co_return util::fail("released");
  }
  Task<Result<void>> Write(std::span<const std::uint8_t>) override {
    co_await writeRelease->wait();
    co_return util::fail("released");
  }
  Result<void> CloseRead() override {
    ++closeReads;
    return {};
  }
  Result<void> CloseWrite() override {
    ++closeWrites;
    return {};
  }
  void Close() override { ++closes; }

  std::shared_ptr<util::Signal> readRelease;
  std::shared_ptr<util::Signal> writeRelease;
  int closes = 0;
  int closeWrites = 0;
  int closeReads = 0;
};

TEST(WsCloseSafeConn, ClosesAccordingToWhatIsInProgress) {
  struct Case {
    std::string name;
    bool reading;
    bool writing;
    // Expected calls: websocket Close, websocket CloseWrite, raw Close.
    int wsClose, wsCloseWrite, rawClose;
  };
  const Case cases[] = {
      {"idle", false, false, 1, 0, 0},
      {"reading", true, false, 1, 1, 0},
      {"writing", false, true, 0, 0, 1},
      {"reading and writing", true, true, 0, 0, 1},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto ws = std::make_shared<ScriptedConn>(io.get_executor());
    auto raw = std::make_shared<ScriptedConn>(io.get_executor());
    auto conn = std::make_shared<wsCloseSafeConn>(ws, raw);
    std::vector<std::uint8_t> buf(8);
    std::optional<std::string> readErr, writeErr;
    auto reader = [](std::shared_ptr<wsCloseSafeConn> cs, std::span<std::uint8_t> b,
                     std::optional<std::string>& out) -> Task<void> {
      auto r = co_await cs->Read(b);
      out = r ? "ok" : r.error().text();
    };
    auto writer = [](std::shared_ptr<wsCloseSafeConn> cs, std::span<std::uint8_t> b,
                     std::optional<std::string>& out) -> Task<void> {
      auto r = co_await cs->Write(b);
      out = r ? "ok" : r.error().text();
    };
    if (c.reading) {
      auto t = reader(conn, buf, readErr);
      boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
    }
    if (c.writing) {
      auto t = writer(conn, buf, writeErr);
      boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
    }
    io.poll();
    conn->Close();
    conn->Close();  // once only
    EXPECT_EQ(ws->closes, c.wsClose) << c.name;
    EXPECT_EQ(ws->closeWrites, c.wsCloseWrite) << c.name;
    EXPECT_EQ(raw->closes, c.rawClose) << c.name;

    // What was in progress ends through the stream below; nothing new starts.
    ws->readRelease->fire();
    ws->writeRelease->fire();
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    if (c.reading) {
      EXPECT_EQ(readErr, "released") << c.name;
    }
    if (c.writing) {
      EXPECT_EQ(writeErr, "released") << c.name;
    }
    auto r = testing_support::run(io, conn->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "use of closed network connection");
    auto w = testing_support::run(io, conn->Write(buf));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "use of closed network connection");
    EXPECT_TRUE(conn->CloseRead());
    EXPECT_TRUE(conn->CloseWrite());
    EXPECT_EQ(ws->closeWrites, c.wsCloseWrite) << c.name;
  }
}

}  // namespace
}  // namespace proto::websocket
