#include "engines/awg/session.h"

namespace engines::awg {

awgPeerSession::awgPeerSession(const awgSessionSettings& s, awgRandom& rng)
    : identity_(awgIdentity::fromPrivate(s.privateKey)),
      obf_(s.obfuscation),
      rng_(rng),
      handshake_(identity_, s.peerPublicKey, s.presharedKey),
      macSender_(s.peerPublicKey),
      macChecker_(identity_.pub) {}

awgPeerSession::~awgPeerSession() {
  awgWipe(identity_.priv);
}

awgReceived awgPeerSession::drop(std::string why) const {
  awgReceived r;
  r.kind = awgReceived::Kind::kDropped;
  r.why = std::move(why);
  return r;
}

std::uint32_t awgPeerSession::newIndex() {
  // An index names one handshake or keypair to the peer; it must not name a live one.
  for (;;) {
    std::uint32_t i = rng_.u32();
    if (i != 0 && !keypairs_.find(i)) return i;
  }
}

Bytes awgPeerSession::frame(awgMsgType t, Bytes msg, util::TimePoint now) {
  if (t == awgMsgType::kInitiation || t == awgMsgType::kResponse) macSender_.writeMacs(msg, now);
  times_.lastSent = now;
  return awgPadMessage(obf_, t, msg, rng_);
}

std::vector<Bytes> awgPeerSession::beginHandshake(util::TimePoint now, std::int64_t wallNs) {
  std::vector<Bytes> out = awgHandshakePreamble(obf_, rng_, signatureCounter_, wallNs);
  const std::uint32_t header = awgPickHeader(obf_, awgMsgType::kInitiation, rng_);
  Bytes init = handshake_.createInitiation(header, newIndex(), rng_.key(), wallNs);
  out.push_back(frame(awgMsgType::kInitiation, std::move(init), now));
  times_.handshakeSent = now;
  ++times_.attempts;
  return out;
}

Bytes awgPeerSession::cookieReply(ByteView msg, std::uint32_t senderIndex, ByteView source,
                                  util::TimePoint now) {
  const std::uint32_t header = awgPickHeader(obf_, awgMsgType::kCookieReply, rng_);
  Bytes reply = macChecker_.makeCookieReply(header, msg, senderIndex, source, now, rng_);
  return awgPadMessage(obf_, awgMsgType::kCookieReply, reply, rng_);
}

awgReceived awgPeerSession::receive(ByteView datagram, ByteView source, util::TimePoint now,
                                    std::int64_t wallNs) {
  auto c = awgClassify(obf_, datagram);
  if (!c) return drop("not a message of this device (junk, a signature packet or noise)");
  ByteView msg = datagram.subspan(c->offset);
  awgReceived r;
  switch (c->type) {
    case awgMsgType::kInitiation:
      r = onInitiation(msg, source, now);
      break;
    case awgMsgType::kResponse:
      r = onResponse(msg, source, now);
      break;
    case awgMsgType::kCookieReply:
      r = onCookie(msg, now);
      break;
    case awgMsgType::kTransport:
      r = onTransport(msg, now);
      break;
  }
  if (r.kind != awgReceived::Kind::kDropped) times_.lastReceived = now;
  if (r.kind == awgReceived::Kind::kHandshakeAnswered ||
      r.kind == awgReceived::Kind::kHandshakeComplete) {
    times_.handshakeCompleted = now;
    times_.lastHandshakeWallNs = wallNs;
    times_.attempts = 0;
  }
  return r;
}

awgReceived awgPeerSession::onInitiation(ByteView msg, ByteView source, util::TimePoint now) {
  if (!macChecker_.mac1Valid(msg)) return drop("initiation with a wrong mac1");
  if (underLoad_ && !macChecker_.mac2Valid(msg, source, now)) {
    awgReceived r;
    r.kind = awgReceived::Kind::kCookieSent;
    r.reply.push_back(cookieReply(msg, awgLoad32(msg.data() + kInitSender), source, now));
    return r;
  }
  auto seen = awgReadInitiation(identity_, msg);
  if (!seen) return drop(seen.error().text());
  if (auto ok = handshake_.acceptInitiation(*seen); !ok) return drop(ok.error().text());
  const std::uint32_t header = awgPickHeader(obf_, awgMsgType::kResponse, rng_);
  auto resp = handshake_.createResponse(header, newIndex(), rng_.key());
  if (!resp) return drop(resp.error().text());
  keypairs_.install(resp->second, now);
  awgReceived r;
  r.kind = awgReceived::Kind::kHandshakeAnswered;
  r.reply.push_back(frame(awgMsgType::kResponse, std::move(resp->first), now));
  return r;
}

awgReceived awgPeerSession::onResponse(ByteView msg, ByteView source, util::TimePoint now) {
  if (!macChecker_.mac1Valid(msg)) return drop("response with a wrong mac1");
  if (underLoad_ && !macChecker_.mac2Valid(msg, source, now)) {
    awgReceived r;
    r.kind = awgReceived::Kind::kCookieSent;
    r.reply.push_back(cookieReply(msg, awgLoad32(msg.data() + kRespSender), source, now));
    return r;
  }
  auto keys = handshake_.consumeResponse(msg);
  if (!keys) return drop(keys.error().text());
  keypairs_.install(*keys, now);
  awgReceived r;
  r.kind = awgReceived::Kind::kHandshakeComplete;
  // The responder uses the new keys only once it hears from us with them.
  auto keepalive = seal({}, now);
  if (keepalive) r.reply.push_back(std::move(*keepalive));
  return r;
}

awgReceived awgPeerSession::onCookie(ByteView msg, util::TimePoint now) {
  if (!handshakeInFlight() || awgLoad32(msg.data() + kCookieReceiver) != handshake_.localIndex()) {
    return drop("cookie reply for no handshake in flight");
  }
  if (!macSender_.consumeCookieReply(msg, now)) return drop("cookie reply does not decrypt");
  awgReceived r;
  r.kind = awgReceived::Kind::kCookieTaken;
  return r;
}

awgReceived awgPeerSession::onTransport(ByteView msg, util::TimePoint now) {
  auto kp = keypairs_.find(awgLoad32(msg.data() + kTransportReceiver));
  if (!kp) return drop("data message for unknown keys");
  auto plain = awgOpenTransport(*kp, msg, now);
  if (!plain) return drop(plain.error().text());
  keypairs_.confirmed(kp);
  awgReceived r;
  r.kind = plain->empty() ? awgReceived::Kind::kKeepalive : awgReceived::Kind::kData;
  r.packet = std::move(*plain);
  return r;
}

util::Result<Bytes> awgPeerSession::seal(ByteView packet, util::TimePoint now) {
  auto kp = keypairs_.sending(now);
  if (!kp) return util::fail("awg: no session keys (a handshake is needed)");
  const std::uint32_t header = awgPickHeader(obf_, awgMsgType::kTransport, rng_);
  auto msg = awgSealTransport(*kp, header, packet, now);
  if (!msg) return util::fail(msg.error());
  times_.lastSent = now;
  return awgPadMessage(obf_, awgMsgType::kTransport, *msg, rng_);
}

bool awgPeerSession::needsRekey(util::TimePoint now) const {
  const auto& kp = keypairs_.current();
  if (!kp) return false;
  if (kp->sendCounter >= kRekeyAfterMessages) return true;
  return kp->keys.initiator && now - kp->created >= kRekeyAfterTime;
}

}  // namespace engines::awg
