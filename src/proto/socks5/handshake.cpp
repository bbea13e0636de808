#include "proto/socks5/handshake.h"

#include <openssl/crypto.h>

#include <array>

#include "proto/detail/handshake.h"
#include "proto/server_address.h"

namespace proto::socks5 {

namespace {

using util::Result;
using util::Task;

// What went wrong at one step, before the guard has its say.
struct StepError {
  std::string step;
  util::Error cause;
};

// Writes `bytes`, then reads exactly `reply.size()` bytes into it (nothing when it is empty).
Task<Result<void>> roundTrip(net::StreamConn& conn, const std::vector<std::uint8_t>& bytes,
                             std::span<std::uint8_t> reply) {
  auto write = conn.Write(bytes);
  if (auto sent = co_await std::move(write); !sent) co_return sent;
  auto read = detail::readExact(conn, reply);
  co_return co_await std::move(read);
}

Task<tl::expected<Reply, StepError>> run(net::StreamConn& conn, const ClientOptions& options,
                                         std::uint8_t command, const net::Destination& dest) {
  const bool withPassword = options.credentials.has_value();
  const std::string step = command == kCmdConnect ? "connect" : "udp associate";
  auto failAt = [](std::string s, util::Error e) {
    return tl::unexpected<StepError>(StepError{std::move(s), std::move(e)});
  };

  const auto hello = greeting(withPassword);
  std::array<std::uint8_t, 2> choice{};
  auto greet = roundTrip(conn, hello, choice);
  if (auto ok = co_await std::move(greet); !ok) co_return failAt("greeting", ok.error());
  auto method = parseMethodChoice(choice, withPassword);
  if (!method)
    co_return failAt(choice[1] == kMethodNoneAcceptable ? "auth" : "greeting", method.error());

  if (*method == kMethodPassword) {
    const auto& c = *options.credentials;
    auto authRequest = passwordRequest(c.username, c.password);
    std::array<std::uint8_t, 2> status{};
    auto auth = roundTrip(conn, authRequest, status);
    auto sent = co_await std::move(auth);
    OPENSSL_cleanse(authRequest.data(), authRequest.size());
    if (!sent) co_return failAt("auth", sent.error());
    if (auto ok = parsePasswordStatus(status); !ok) co_return failAt("auth", ok.error());
  }

  // The head settles the reply's size; only that much is read, never data behind it.
  const auto req = request(command, dest);
  std::vector<std::uint8_t> reply(kReplyHead);
  auto ask = roundTrip(conn, req, reply);
  if (auto ok = co_await std::move(ask); !ok) co_return failAt(step, ok.error());
  auto size = replySize(reply);
  if (!size) co_return failAt(step, size.error());
  reply.resize(*size);
  auto readRest = detail::readExact(conn, std::span(reply).subspan(kReplyHead));
  if (auto ok = co_await std::move(readRest); !ok) co_return failAt(step, ok.error());
  auto parsed = parseReply(reply);
  if (!parsed) co_return failAt(step, parsed.error());
  if (parsed->code != 0) {
    auto flags = parsed->code == 5 ? util::ErrorFlag::kResetsFlow : util::ErrorFlag::kNone;
    co_return failAt(step, util::Error(std::string(replyText(parsed->code)) + " (reply " +
                                           std::to_string(parsed->code) + ")",
                                       flags));
  }
  co_return std::move(*parsed);
}

}  // namespace

util::Result<void> checkOptions(const ClientOptions& options) {
  if (!options.credentials) return {};
  auto fits = [](const std::string& s) { return !s.empty() && s.size() <= 255; };
  if (!fits(options.credentials->username)) {
    return util::fail("socks5: username must have 1 to 255 bytes");
  }
  if (!fits(options.credentials->password)) {
    return util::fail("socks5: password must have 1 to 255 bytes");
  }
  return {};
}

Task<Result<Reply>> handshake(const util::Context& ctx, util::Clock& clock,
                              std::shared_ptr<net::StreamConn> conn, const ClientOptions& options,
                              std::uint8_t command, const net::Destination& dest) {
  detail::HandshakeGuard guard(ctx, clock, options.handshakeTimeout, conn);
  auto steps = run(*conn, options, command, dest);
  auto reply = co_await std::move(steps);
  auto fired = guard.release();
  if (reply && !fired) co_return std::move(*reply);
  util::Error err =
      fired ? util::Error::wrap(
                  "socks5: " + (reply ? std::string("handshake") : reply.error().step), *fired)
            : util::Error::wrap("socks5: " + reply.error().step, reply.error().cause);
  conn->Close();
  co_return util::fail(atServer(err, options.server));
}

}  // namespace proto::socks5
