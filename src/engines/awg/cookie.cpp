#include "engines/awg/cookie.h"

#include <cstring>
#include <string_view>

#include "engines/awg/messages.h"

namespace engines::awg {

namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// mac1 covers everything before it, mac2 everything before mac2.
ByteView mac1Part(ByteView msg) {
  return msg.first(msg.size() - 32);
}
ByteView mac2Part(ByteView msg) {
  return msg.first(msg.size() - 16);
}

}  // namespace

awgMacSender::awgMacSender(const Key32& peerPublic)
    : mac1Key_(awgHash({view(kLabelMac1), peerPublic})),
      cookieKey_(awgHash({view(kLabelCookie), peerPublic})) {}

void awgMacSender::writeMacs(std::span<std::uint8_t> msg, util::TimePoint now) {
  const Mac16 mac1 = awgMac(mac1Key_, mac1Part(msg));
  std::memcpy(msg.data() + msg.size() - 32, mac1.data(), 16);
  lastMac1_ = mac1;
  sentAny_ = true;
  Mac16 mac2{};
  if (hasFreshCookie(now)) mac2 = awgMac(cookie_, mac2Part(msg));
  std::memcpy(msg.data() + msg.size() - 16, mac2.data(), 16);
}

bool awgMacSender::consumeCookieReply(ByteView reply, util::TimePoint now) {
  if (reply.size() != kCookieReplySize || !sentAny_) return false;
  Bytes plain;
  if (!awgXOpen(cookieKey_, reply.subspan(kCookieNonce, 24), reply.subspan(kCookieSealed),
                lastMac1_, plain) ||
      plain.size() != cookie_.size()) {
    return false;
  }
  std::memcpy(cookie_.data(), plain.data(), cookie_.size());
  cookieAt_ = now;
  return true;
}

bool awgMacSender::hasFreshCookie(util::TimePoint now) const {
  return cookieAt_ && now - *cookieAt_ < kCookieLifetime;
}

awgMacChecker::awgMacChecker(const Key32& ownPublic)
    : mac1Key_(awgHash({view(kLabelMac1), ownPublic})),
      cookieKey_(awgHash({view(kLabelCookie), ownPublic})) {}

bool awgMacChecker::mac1Valid(ByteView msg) const {
  if (msg.size() < 32) return false;
  const Mac16 want = awgMac(mac1Key_, mac1Part(msg));
  return awgEqual(want, msg.subspan(msg.size() - 32, 16));
}

Mac16 awgMacChecker::cookieFor(ByteView source, util::TimePoint now) {
  // The secret changes every two minutes, so a cookie lives at most that long.
  if (!secretAt_ || now - *secretAt_ >= kCookieLifetime) {
    secret_ = awgSystemRandom().key();
    secretAt_ = now;
  }
  return awgMac(secret_, source);
}

bool awgMacChecker::mac2Valid(ByteView msg, ByteView source, util::TimePoint now) {
  if (msg.size() < 32 || !secretAt_ || now - *secretAt_ >= kCookieLifetime) return false;
  const Mac16 cookie = awgMac(secret_, source);
  const Mac16 want = awgMac(cookie, mac2Part(msg));
  return awgEqual(want, msg.subspan(msg.size() - 16, 16));
}

Bytes awgMacChecker::makeCookieReply(std::uint32_t header, ByteView msg,
                                     std::uint32_t receiverIndex, ByteView source,
                                     util::TimePoint now, awgRandom& rng) {
  Bytes reply(kCookieReplySize, 0);
  awgStore32(reply.data(), header);
  awgStore32(reply.data() + kCookieReceiver, receiverIndex);
  rng.fill(std::span<std::uint8_t>(reply.data() + kCookieNonce, 24));
  const Mac16 cookie = cookieFor(source, now);
  Bytes sealed = awgXSeal(cookieKey_, ByteView(reply.data() + kCookieNonce, 24), cookie,
                          msg.subspan(msg.size() - 32, 16));
  std::memcpy(reply.data() + kCookieSealed, sealed.data(), sealed.size());
  return reply;
}

}  // namespace engines::awg
