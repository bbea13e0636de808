#include "proto/h2/h2_transport.h"

#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "proto/detail/inbox.h"
#include "proto/detail/waker.h"
#include "proto/server_address.h"
#include "util/fault.h"

namespace asio = boost::asio;

namespace proto::h2 {

namespace {

using util::Result;
using util::Task;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

struct H2State {
  H2State(util::Executor e, std::shared_ptr<net::StreamConn> l, H2Options o)
      : ex(std::move(e)),
        lower(std::move(l)),
        opt(std::move(o)),
        // HTTP/2 flow control bounds what arrives unread; the inbox bound is only a backstop.
        inbox(std::make_shared<detail::Inbox>(std::size_t{opt.receiveWindow} * 2)) {}
  ~H2State() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  const util::Executor ex;
  const std::shared_ptr<net::StreamConn> lower;
  const H2Options opt;
  const std::shared_ptr<detail::Inbox> inbox;

  // Guards the session and everything below; nghttp2 calls us back only under it.
  std::mutex mu;
  nghttp2_session* session = nullptr;
  std::int32_t streamId = -1;
  std::vector<std::uint8_t> up;  // upload not yet taken by the session
  std::size_t upAt = 0;
  bool upEnd = false;
  bool upDeferred = false;
  std::uint64_t upQueued = 0;
  std::uint64_t upTaken = 0;
  int status = 0;
  std::optional<util::Error> failure;
  bool closed = false;

  detail::Waker writerWake;  // the writer coroutine: output may be pending
  detail::Waker uploadWake;  // a Write waiting for its bytes to be taken

  util::Error error(std::string message, util::ErrorFlag flags = util::ErrorFlag::kNone) const {
    return serverError("h2: " + message, opt.server, flags);
  }

  // Ends the connection with `err`: reads fail after what was received, writes fail at once.
  void fail(const util::Error& err) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = err;
    }
    inbox->finish(err);
    lower->Close();
    writerWake.notify();
    uploadWake.notify();
  }

  // nghttp2's callbacks, all run inside mem_recv or mem_send under mu.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* s = static_cast<H2State*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s->streamId) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int v = 0;
      for (std::size_t i = 0; i < valuelen && i < 3; ++i) {
        if (value[i] < '0' || value[i] > '9') return 0;
        v = v * 10 + (value[i] - '0');
      }
      s->status = v;
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<H2State*>(user);
    if (frame->hd.stream_id != s->streamId) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
        s->status != 200) {
      s->inbox->finish(s->error(
          "the server answered status " + std::to_string(s->status) + " (a wrong path or host)",
          util::ErrorFlag::kResetsFlow));
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->inbox->finish();
    }
    return 0;
  }

  static int onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                    std::size_t len, void* user) {
    auto* s = static_cast<H2State*>(user);
    if (stream == s->streamId && s->status == 200) s->inbox->pushBytes({data, len});
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    auto* s = static_cast<H2State*>(user);
    if (stream != s->streamId) return 0;
    if (code != NGHTTP2_NO_ERROR) {
      s->inbox->finish(s->error(
          "the server reset the stream (" + std::string(nghttp2_http2_strerror(code)) + ")",
          util::ErrorFlag::kResetsFlow));
    } else {
      s->inbox->finish();
    }
    return 0;
  }

  static ssize_t readUpload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<H2State*>(user);
    std::size_t n = std::min(length, s->up.size() - s->upAt);
    if (n == 0) {
      if (s->upEnd) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s->upDeferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, s->up.data() + s->upAt, n);
    s->upAt += n;
    s->upTaken += n;
    if (s->upAt == s->up.size()) {
      s->up.clear();
      s->upAt = 0;
    }
    s->uploadWake.notify();
    return static_cast<ssize_t>(n);
  }

  static Task<void> writer(std::shared_ptr<H2State> s) {
    std::vector<std::uint8_t> out;
    try {
      for (;;) {
        out.clear();
        bool live = true;
        {
          std::lock_guard lock(s->mu);
          if (s->failure || s->closed) break;
          // Gathers what the session has to send, up to a bound per write.
          while (out.size() < 256 * 1024) {
            const std::uint8_t* p = nullptr;
            ssize_t n = nghttp2_session_mem_send(s->session, &p);
            if (n < 0) {
              live = false;
              break;
            }
            if (n == 0) break;
            out.insert(out.end(), p, p + n);
          }
          if (live && out.empty()) {
            live = nghttp2_session_want_read(s->session) || nghttp2_session_want_write(s->session);
          }
        }
        if (!live) {
          s->fail(s->error("the session ended", util::ErrorFlag::kResetsFlow));
          break;
        }
        if (out.empty()) {
          if (!co_await s->writerWake.wait()) break;
          continue;
        }
        auto write = s->lower->Write(out);
        auto wrote = co_await std::move(write);
        if (!wrote) {
          s->fail(wrapAtServer("h2: write", wrote.error(), s->opt.server)
                      .withFlags(util::ErrorFlag::kResetsFlow));
          break;
        }
      }
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.h2.writer", "recovered panic in an h2 writer",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      s->fail(s->error("write failed"));
    }
  }

  static Task<void> reader(std::shared_ptr<H2State> s) {
    std::vector<std::uint8_t> buf(32 * 1024);
    try {
      for (;;) {
        auto read = s->lower->Read(buf);
        auto n = co_await std::move(read);
        if (!n) {
          s->fail(wrapAtServer("h2: read", n.error(), s->opt.server)
                      .withFlags(util::ErrorFlag::kResetsFlow));
          break;
        }
        if (*n == 0) {
          s->fail(s->error("the server closed the connection", util::ErrorFlag::kResetsFlow));
          break;
        }
        ssize_t rv;
        {
          std::lock_guard lock(s->mu);
          if (s->closed) break;
          rv = nghttp2_session_mem_recv(s->session, buf.data(), *n);
        }
        if (rv < 0) {
          s->fail(s->error(std::string("protocol error: ") + nghttp2_strerror(static_cast<int>(rv)),
                           util::ErrorFlag::kResetsFlow));
          break;
        }
        s->writerWake.notify();  // acknowledgements, window updates
      }
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.h2.reader", "recovered panic in an h2 reader",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      s->fail(s->error("read failed"));
    }
  }
};

class H2Conn final : public net::StreamConn {
 public:
  explicit H2Conn(std::shared_ptr<H2State> s) : s_(std::move(s)) {}
  ~H2Conn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    auto read = s->inbox->read(buf);
    auto n = co_await std::move(read);
    if (n && *n > 0) {
      {
        std::lock_guard lock(s->mu);
        if (!s->closed) nghttp2_session_consume(s->session, s->streamId, *n);
      }
      s->writerWake.notify();
    }
    co_return n;
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return util::fail(closedError());
      if (s->failure) co_return util::fail(*s->failure);
      if (s->upEnd) co_return util::fail(util::Error("h2: write after close-write"));
      s->up.insert(s->up.end(), data.begin(), data.end());
      s->upQueued += data.size();
      seq = s->upQueued;
      if (s->upDeferred) {
        s->upDeferred = false;
        nghttp2_session_resume_data(s->session, s->streamId);
      }
    }
    s->writerWake.notify();
    // Each pass ends the write or waits for the session to take more of it.
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->upTaken >= seq) co_return Result<void>{};
        if (s->failure) co_return util::fail(*s->failure);
        if (s->closed) co_return util::fail(closedError());
      }
      if (!co_await s->uploadWake.wait()) co_return util::fail(util::errCanceled());
    }
  }

  Result<void> CloseRead() override { return {}; }

  Result<void> CloseWrite() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return util::fail(closedError());
      if (s_->upEnd) return {};
      s_->upEnd = true;
      if (s_->upDeferred) {
        s_->upDeferred = false;
        nghttp2_session_resume_data(s_->session, s_->streamId);
      }
    }
    s_->writerWake.notify();
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    s_->inbox->close(closedError());
    s_->lower->Close();
    s_->writerWake.notify();
    s_->uploadWake.notify();
  }

 private:
  std::shared_ptr<H2State> s_;
};

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Task<Result<std::shared_ptr<net::StreamConn>>> h2Client(util::Context ctx,
                                                        std::shared_ptr<net::StreamConn> conn,
                                                        H2Options options) {
  auto ex = co_await asio::this_coro::executor;
  if (options.hosts.empty()) {
    conn->Close();
    co_return util::fail(util::Error("h2: no host to name in the request"));
  }
  std::string path = options.path.empty() ? "/" : options.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::uint32_t pick = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&pick), sizeof pick);
  std::string authority = options.hosts[pick % options.hosts.size()];
  auto s = std::make_shared<H2State>(ex, std::move(conn), std::move(options));

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2State::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2State::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2State::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2State::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as the application reads, so a slow reader slows the server.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&s->session, cbs, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    s->lower->Close();
    co_return util::fail(util::Error("h2: cannot start a session"));
  }
  {
    std::lock_guard lock(s->mu);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, s->opt.receiveWindow},
    };
    nghttp2_submit_settings(s->session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(s->session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(s->opt.receiveWindow));
    nghttp2_nv headers[] = {
        header(":method", "PUT"),
        header(":scheme", "https"),
        header(":authority", authority),
        header(":path", path),
        header("accept-encoding", "identity"),
    };
    nghttp2_data_provider provider{};
    provider.read_callback = &H2State::readUpload;
    s->streamId = nghttp2_submit_request(s->session, nullptr, headers,
                                         sizeof headers / sizeof headers[0], &provider, nullptr);
  }
  if (s->streamId < 0) {
    s->lower->Close();
    co_return util::fail(util::Error("h2: cannot submit the request"));
  }
  if (auto err = ctx.err()) {
    s->lower->Close();
    co_return util::fail(*err);
  }
  auto reader = H2State::reader(s);
  asio::co_spawn(ex, std::move(reader), asio::detached);
  auto writer = H2State::writer(s);
  asio::co_spawn(ex, std::move(writer), asio::detached);
  co_return std::shared_ptr<net::StreamConn>(std::make_shared<H2Conn>(std::move(s)));
}

H2Endpoint::H2Endpoint(std::shared_ptr<net::StreamEndpoint> inner, tls::TlsOptions tls,
                       H2Options options)
    : inner_(std::move(inner)), tls_(std::move(tls)), options_(std::move(options)) {
  tls_.alpn = {"h2"};
  if (options_.hosts.empty()) options_.hosts.push_back(tls_.serverName);
}

Task<Result<std::shared_ptr<net::StreamConn>>> H2Endpoint::Connect(util::Context ctx) {
  auto connect = inner_->Connect(ctx);
  auto raw = co_await std::move(connect);
  if (!raw) co_return util::fail(wrapAtServer("h2: connect", raw.error(), options_.server));
  auto handshake = tls::tlsClient(ctx, std::move(*raw), tls_);
  auto secured = co_await std::move(handshake);
  if (!secured) co_return util::fail(wrapAtServer("h2", secured.error(), options_.server));
  auto open = h2Client(std::move(ctx), std::move(*secured), options_);
  co_return co_await std::move(open);
}

}  // namespace proto::h2
