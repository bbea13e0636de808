#include "proto/http_connect/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "proto/detail/handshake.h"
#include "proto/http_connect/reply.h"
#include "proto/server_address.h"

namespace proto::http_connect {

namespace {

using util::Result;
using util::Task;

// The first read takes what a reply usually is and little more, so tunnel bytes behind it are
// rare; later reads grow toward the header limit.
constexpr std::size_t kFirstRead = 1024;

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The proxy's stream with the tunnel bytes that arrived behind the reply handed out first.
class PrefetchedConn final : public net::StreamConn {
 public:
  PrefetchedConn(std::shared_ptr<net::StreamConn> inner, std::vector<std::uint8_t> early)
      : inner_(std::move(inner)), early_(std::move(early)) {}
  ~PrefetchedConn() override { inner_->Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (at_ < early_.size() && !buf.empty()) {
      std::size_t n = std::min(buf.size(), early_.size() - at_);
      std::copy_n(early_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
      at_ += n;
      if (at_ == early_.size()) early_ = {};
      co_return n;
    }
    auto read = inner_->Read(buf);
    co_return co_await std::move(read);
  }
  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto write = inner_->Write(data);
    co_return co_await std::move(write);
  }
  Result<void> CloseRead() override { return inner_->CloseRead(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<net::StreamConn> inner_;
  // Read side only (one reader at a time).
  std::vector<std::uint8_t> early_;
  std::size_t at_ = 0;
};

struct Outcome {
  ConnectReply reply;
  std::vector<std::uint8_t> early;
};

Task<Result<Outcome>> askProxy(net::StreamConn& conn, const std::string& request) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto write = conn.Write(bytes);
  if (auto sent = co_await std::move(write); !sent) co_return util::fail(sent.error());
  std::vector<std::uint8_t> buf;
  std::size_t have = 0;
  // Each pass reads at least one byte, and the parser fails once kMaxReplyHeader bytes are in.
  for (;;) {
    std::size_t want = std::min(have == 0 ? kFirstRead : 2 * have, kMaxReplyHeader);
    buf.resize(std::max(want, have + 1));
    auto read = conn.Read(std::span(buf).subspan(have));
    auto n = co_await std::move(read);
    if (!n) co_return util::fail(n.error());
    if (*n == 0) {
      co_return util::fail(util::Error("proxy closed the connection before its reply",
                                       util::ErrorFlag::kResetsFlow));
    }
    have += *n;
    auto parsed = parseConnectReply(std::span(buf).first(have));
    if (!parsed) co_return util::fail(parsed.error());
    if (!*parsed) continue;
    Outcome out{std::move(**parsed), {}};
    out.early.assign(buf.begin() + static_cast<std::ptrdiff_t>(out.reply.headerSize),
                     buf.begin() + static_cast<std::ptrdiff_t>(have));
    co_return out;
  }
}

}  // namespace

util::Result<std::shared_ptr<StreamDialer>> StreamDialer::make(
    std::shared_ptr<net::StreamEndpoint> proxy, util::Clock& clock, ClientOptions options) {
  if (!proxy) return util::fail("http connect: argument endpoint must not be nil");
  if (options.auth) {
    if (options.auth->username.find(':') != std::string::npos ||
        hasControl(options.auth->username)) {
      return util::fail("http connect: username must not contain ':' or control characters");
    }
    if (hasControl(options.auth->password)) {
      return util::fail("http connect: password must not contain control characters");
    }
  }
  return std::make_shared<StreamDialer>(std::move(proxy), clock, std::move(options));
}

StreamDialer::StreamDialer(std::shared_ptr<net::StreamEndpoint> proxy, util::Clock& clock,
                           ClientOptions options)
    : proxy_(std::move(proxy)), clock_(clock), options_(std::move(options)) {
  if (options_.auth) {
    std::string pair = options_.auth->username + ":" + options_.auth->password;
    authHeader_ = "Proxy-Authorization: Basic " + base64(pair) + "\r\n";
    OPENSSL_cleanse(pair.data(), pair.size());
  }
}

Task<Result<std::shared_ptr<net::StreamConn>>> StreamDialer::DialStream(util::Context ctx,
                                                                        net::Destination dest) {
  auto at = [this](const util::Error& e) { return util::fail(atServer(e, options_.server)); };
  auto connect = proxy_->Connect(ctx);
  auto conn = co_await std::move(connect);
  if (!conn) {
    co_return util::fail(wrapAtServer("http connect: dial proxy", conn.error(), options_.server));
  }

  // The authority is a checked host name or an IP literal: nothing in it can end a line.
  std::string authority = dest.hostPort();
  std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authHeader_ + "\r\n";
  detail::HandshakeGuard guard(ctx, clock_, options_.handshakeTimeout, *conn);
  auto ask = askProxy(**conn, request);
  auto outcome = co_await std::move(ask);
  OPENSSL_cleanse(request.data(), request.size());
  auto fired = guard.release();
  if (fired || !outcome) {
    (*conn)->Close();
    co_return at(util::Error::wrap("http connect", fired ? *fired : outcome.error()));
  }
  const auto& reply = outcome->reply;
  if (reply.status < 200 || reply.status > 299) {
    (*conn)->Close();
    std::string text = "http connect: status " + std::to_string(reply.status);
    if (!reply.reason.empty()) text += " " + reply.reason;
    co_return at(util::Error(text, reply.status == 502 || reply.status == 503 || reply.status == 504
                                       ? util::ErrorFlag::kResetsFlow
                                       : util::ErrorFlag::kNone));
  }
  if (outcome->early.empty()) co_return std::move(*conn);
  co_return std::shared_ptr<net::StreamConn>(
      std::make_shared<PrefetchedConn>(std::move(*conn), std::move(outcome->early)));
}

}  // namespace proto::http_connect
