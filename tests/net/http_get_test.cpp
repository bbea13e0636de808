// The GET over a stream with the server's side scripted piece by piece: how the reply is cut must
// not matter, every way a body can be delimited works, and what a hostile or broken server sends
// ends in a clean error. (nginx through real transports is in the proxy and fetch tests.)
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "net/http_get.h"
#include "test_support.h"

namespace net {
namespace {

using testing_support::run;

// Replies with `pieces`, each split into reads of at most `readSize` bytes; then end of stream, or
// with `hang` a read that only Close ends (a server that says nothing more).
class ScriptedConn final : public StreamConn {
 public:
  ScriptedConn(std::vector<std::string> pieces, std::size_t readSize, bool hang = false)
      : pieces_(std::move(pieces)), readSize_(readSize), hang_(hang) {}

  // Walks the script with next_ and at_, skipping used-up and empty pieces first, so that a return
  // of 0 means the end of stream and not an empty piece.
  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return util::fail("use of closed network connection");
    while (next_ < pieces_.size() && at_ == pieces_[next_].size()) ++next_, at_ = 0;
    if (next_ < pieces_.size()) {
      const auto& p = pieces_[next_];
      // A read stops at the end of a piece even if the buffer has room. With readSize 1 a
      // five-byte piece takes five reads; with 65536 it takes one.
      std::size_t n = std::min({buf.size(), readSize_, p.size() - at_});
      std::copy_n(p.data() + at_, n, buf.data());
      at_ += n;
      co_return n;
    }
    if (!hang_) co_return 0;
    auto ex = co_await boost::asio::this_coro::executor;
    // The signal is made only when a read really has to wait, on the executor of the reading
    // coroutine. There is one slot, so one read may wait at a time.
    wake_ = util::Signal::make(ex);
    co_await wake_->wait();
    // Reached only after Close fired the signal, so it gives the same error as a read begun after
    // closing.
    co_return util::fail("use of closed network connection");
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    written.append(data.begin(), data.end());
    co_return Result<void>{};
  }
  Result<void> CloseRead() override { return {}; }
  Result<void> CloseWrite() override { return {}; }
  // Sets the flag before waking the reader, so anything that runs from then on sees the connection
  // as closed. Without a waiting read there is no signal to fire.
  void Close() override {
    closed_ = true;
    if (wake_) wake_->fire();
  }

  std::string written;
  bool closed() const { return closed_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t readSize_;
  bool hang_;
  // next_ is the piece being read and at_ the offset in it. Both only move on, so a connection
  // plays its script once and each request needs a new one.
  std::size_t next_ = 0, at_ = 0;
  bool closed_ = false;
  std::shared_ptr<util::Signal> wake_;
};

TEST(HttpGetTest, BodiesHoweverDelimitedAndHoweverCut) {
  struct Case {
    std::string name;
    std::vector<std::string> reply;
    unsigned status;
    std::string body;
  };
  // The chunked body is 5 bytes plus 6, "hello" and " world", with the size lines removed. "ok"
  // ends after its Content-Length of 2 although more bytes follow, and the 404 is the status
  // reported, not the 100 before it.
  const std::vector<Case> cases = {
      {"content-length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello"},
      {"content-length, trailing bytes ignored",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"},
       200,
       "ok"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
        "6\r\n world\r\n0\r\n\r\n"},
       200,
       "hello world"},
      {"close-delimited", {"HTTP/1.1 200 OK\r\n\r\nuntil ", "the close"}, 200, "until the close"},
      {"informational first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
       404,
       "no"},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, ""},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every CRLF and size line, 7 cuts at odd places, and 65536 gives
    // whole pieces. Each reply must come out the same for all three.
    for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      boost::asio::io_context io;
      auto conn = std::make_shared<ScriptedConn>(c.reply, readSize);
      auto r = run(io, httpGet(Context::background(), conn, "h", "/"));
      ASSERT_TRUE(r) << c.name << " / " << readSize << ": " << r.error().text();
      EXPECT_EQ(r->head.status, c.status) << c.name;
      EXPECT_EQ(r->body, c.body) << c.name << " / " << readSize;
    }
  }
}

TEST(HttpGetTest, BrokenAndHostileRepliesFailCleanly) {
  struct Case {
    std::string name;
    std::vector<std::string> reply;
    std::string error;  // the start of the error text
    // 64 MiB unless a case sets its own, far above these replies, so only the case about the bound
    // runs into it.
    std::size_t maxBody = 64u << 20;
  };
  // Chunk sizes are hexadecimal: "10" promises 16 bytes and three arrive, so the reply counts as
  // cut. An early end has to be an error and not a short body, or a caller would take a partial
  // download for a full one.
  const std::vector<Case> cases = {
      {"nothing at all", {}, "http: the connection closed before the response ended"},
      {"cut inside the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       "http: the connection closed before the response ended"},
      {"cut inside the head", {"HTTP/1.1 200 OK\r\nContent-"}, "http: the connection closed"},
      {"cut inside a chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
       "http: the connection closed"},
      {"not http", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, "http: malformed response"},
      {"endless header",
       {"HTTP/1.1 200 OK\r\nX-Fill: " + std::string(40000, 'a') + "\r\n\r\n"},
       "http: malformed response"},
      {"bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       "http: malformed response"},
      {"body over the bound",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')},
       "http: response body larger than 64 bytes",
       64},
      {"endless informational",
       {[] {
         // Twenty interim replies and no final one: the count must end the request before the
         // script runs out, or the error would be that of a closed connection.
         std::string s;
         for (int i = 0; i < 20; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }()},
       "http: too many informational responses"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto conn = std::make_shared<ScriptedConn>(c.reply, 4096);
    HttpGetOptions o;
    o.maxBodyBytes = c.maxBody;
    auto r = run(io, httpGet(Context::background(), conn, "h", "/", o));
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
    // the text may vary.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(HttpGetTest, RequestIsOneCloseDelimitedGetAndRefusesInjection) {
  boost::asio::io_context io;
  auto conn = std::make_shared<ScriptedConn>(
      std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 4096);
  HttpGetOptions o;
  o.userAgent = "agent/1.0";
  o.headers = {{"X-Extra", "a b"}};
  auto r = run(io, httpGet(Context::background(), conn, "example.com:8080", "/p?q=1", o));
  ASSERT_TRUE(r) << r.error().text();
  // Compared byte for byte, which fixes the order of the headers too: extra ones come after
  // User-Agent and before Accept. "Connection: close" asks the server to end the stream after the
  // reply, which a body without a length relies on.
  EXPECT_EQ(conn->written,
            "GET /p?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: agent/1.0\r\n"
            "X-Extra: a b\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  struct Bad {
    std::string host, target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Line breaks in the host, target or a header value would start a header of the caller's making,
  // and a colon in a name would shift where the value begins. An empty host or target can't form a
  // valid request.
  for (const auto& b : std::vector<Bad>{{"h\r\nX-Evil: 1", "/", {}},
                                        {"h", "/ HTTP/1.0\r\n", {}},
                                        {"h", "", {}},
                                        {"", "/", {}},
                                        {"h", "/", {{"X-A", "v\r\nX-B: w"}}},
                                        {"h", "/", {{"X:A", "v"}}}}) {
    auto c = std::make_shared<ScriptedConn>(std::vector<std::string>{}, 4096);
    HttpGetOptions bo;
    bo.headers = b.headers;
    auto br = run(io, httpGet(Context::background(), c, b.host, b.target, bo));
    EXPECT_FALSE(br) << b.host << b.target;
    // The script is empty, so a request that was sent would fail as well, for want of a reply.
    // Only the empty record proves that the check came before the first write.
    EXPECT_EQ(c->written, "") << "nothing is sent for a refused request";
  }
}

TEST(HttpGetTest, SinkGetsTheBodyWithTheHeadAndCanStopIt) {
  boost::asio::io_context io;
  const std::vector<std::string> reply = {
      "HTTP/1.1 201 Created\r\nX-Id: 7\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "3\r\ndef\r\n0\r\n\r\n"};
  std::string got;
  HttpGetOptions o;
  // The head is parsed before the first piece and passed with each one. How the body is split
  // depends on the reads, so the pieces are joined and only the sum is compared.
  o.bodySink = [&](const HttpResponseHead& head, std::span<const char> piece) -> Result<void> {
    EXPECT_EQ(head.status, 201u);
    // Header names match without regard to case: the server sent "X-Id".
    EXPECT_EQ(*head.header("x-id"), "7");
    got.append(piece.data(), piece.size());
    return {};
  };
  // Reads of 5 bytes don't line up with the 3-byte chunks, so the size lines arrive split.
  auto r = run(
      io, httpGet(Context::background(), std::make_shared<ScriptedConn>(reply, 5), "h", "/", o));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, "abcdef");
  // With a sink the body is not also collected in the response, so a large download need not fit
  // in memory.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->head.statusLine(), "201 Created");

  o.bodySink = [](const HttpResponseHead&, std::span<const char>) -> Result<void> {
    return util::fail("disk full");
  };
  auto stopped = run(
      io, httpGet(Context::background(), std::make_shared<ScriptedConn>(reply, 5), "h", "/", o));
  ASSERT_FALSE(stopped);
  // The sink's error comes back unchanged, without the "http:" prefix of the parser's own errors.
  EXPECT_EQ(stopped.error().text(), "disk full");
}

// A server that never answers holds nothing: the context's end closes the connection and the
// result is the context's error.
TEST(HttpGetTest, EndingTheContextEndsASilentWait) {
  boost::asio::io_context io;
  // The script stops inside the head, so the request is waiting for more header lines when the
  // context ends.
  auto conn = std::make_shared<ScriptedConn>(std::vector<std::string>{"HTTP/1.1 200 OK\r\n"}, 4096,
                                             /*hang=*/true);
  auto ctx = Context::withCancel(Context::background());
  std::optional<Result<HttpResponse>> result;
  boost::asio::co_spawn(io, httpGet(ctx, conn, "h", "/"),
                        [&](std::exception_ptr, Result<HttpResponse> r) { result = std::move(r); });
  // poll returns the number of handlers it ran; 0 means that the request is waiting for something
  // outside the loop. The bound keeps a busy loop from running forever.
  for (int i = 0; i < 1000 && io.poll() > 0; ++i) {
  }
  ASSERT_FALSE(result.has_value()) << "the wait ended by itself";
  // The cause given to cancel is what the caller must see, rather than a general cancellation
  // error.
  ctx.cancel(util::errDeadlineExceeded());
  for (int i = 0; i < 1000 && !result; ++i) {
    // If the loop ran out of work it is stopped, and poll would run nothing until restart clears
    // that.
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // The interrupted Read itself reports "use of closed network connection"; the request has to put
  // the context's error in its place.
  EXPECT_TRUE(result->error().is(util::errDeadlineExceeded())) << result->error().text();
  // Closing is the only way to wake the hanging Read, so this shows how the wait was ended.
  EXPECT_TRUE(conn->closed());
}

}  // namespace
}  // namespace net
