#include "engines/awg/keypair.h"

#include "engines/awg/messages.h"

namespace engines::awg {

namespace {
constexpr std::uint64_t kWords = awgReplayWindow::kBits / 64;
}

bool awgReplayWindow::wouldAccept(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > highest_) return true;
  if (highest_ - counter >= kTracked) return false;
  const std::uint64_t word = (counter / 64) % kWords;
  return (ring_[word] & (1ull << (counter % 64))) == 0;
}

bool awgReplayWindow::accept(std::uint64_t counter) {
  if (!wouldAccept(counter)) return false;
  if (counter > highest_) {
    // Clear the words the window moves over (all of them after a long jump).
    const std::uint64_t from = highest_ / 64, to = counter / 64;
    const std::uint64_t steps = std::min<std::uint64_t>(to - from, kWords);
    for (std::uint64_t i = 1; i <= steps; ++i) ring_[(from + i) % kWords] = 0;
    highest_ = counter;
  }
  ring_[(counter / 64) % kWords] |= 1ull << (counter % 64);
  return true;
}

awgKeypair::~awgKeypair() {
  awgWipe(keys.send);
  awgWipe(keys.recv);
}

void awgKeypairs::install(const awgSessionKeys& keys, util::TimePoint now) {
  auto kp = std::make_shared<awgKeypair>();
  kp->keys = keys;
  kp->created = now;
  if (keys.initiator) {
    // A "next" that never got used is dropped: the peer will use the newest keys.
    previous_ = next_ ? next_ : current_;
    next_.reset();
    current_ = std::move(kp);
  } else {
    next_ = std::move(kp);
    previous_.reset();
  }
}

std::shared_ptr<awgKeypair> awgKeypairs::find(std::uint32_t localIndex) const {
  for (const auto* kp : {&current_, &next_, &previous_}) {
    if (*kp && (*kp)->keys.localIndex == localIndex) return *kp;
  }
  return nullptr;
}

void awgKeypairs::confirmed(const std::shared_ptr<awgKeypair>& kp) {
  if (!kp || kp != next_) return;
  previous_ = current_;
  current_ = next_;
  next_.reset();
}

std::shared_ptr<awgKeypair> awgKeypairs::sending(util::TimePoint now) const {
  if (!current_) return nullptr;
  if (now - current_->created >= kRejectAfterTime) return nullptr;
  if (current_->sendCounter >= kRejectAfterMessages) return nullptr;
  return current_;
}

void awgKeypairs::clear() {
  previous_.reset();
  current_.reset();
  next_.reset();
}

util::Result<Bytes> awgSealTransport(awgKeypair& kp, std::uint32_t header, ByteView packet,
                                     util::TimePoint now) {
  if (kp.sendCounter >= kRejectAfterMessages || now - kp.created >= kRejectAfterTime) {
    return util::fail("awg: the session keys are spent");
  }
  const std::uint64_t counter = kp.sendCounter++;
  const std::size_t padded = (packet.size() + 15) / 16 * 16;
  Bytes plain(padded, 0);
  std::copy(packet.begin(), packet.end(), plain.begin());
  Bytes sealed = awgSeal(kp.keys.send, counter, plain, {});
  Bytes msg(kTransportHeaderSize);
  awgStore32(msg.data(), header);
  awgStore32(msg.data() + kTransportReceiver, kp.keys.remoteIndex);
  awgStore64(msg.data() + kTransportCounter, counter);
  msg.insert(msg.end(), sealed.begin(), sealed.end());
  awgWipe(plain);
  return msg;
}

util::Result<Bytes> awgOpenTransport(awgKeypair& kp, ByteView msg, util::TimePoint now) {
  if (msg.size() < kTransportMinSize) return util::fail("awg: data message too short");
  if (now - kp.created >= kRejectAfterTime) return util::fail("awg: the session keys expired");
  const std::uint64_t counter = awgLoad64(msg.data() + kTransportCounter);
  if (!kp.replay.wouldAccept(counter)) return util::fail("awg: replayed or stale data message");
  Bytes plain;
  if (!awgOpen(kp.keys.recv, counter, msg.subspan(kTransportHeaderSize), {}, plain)) {
    return util::fail("awg: data message does not authenticate");
  }
  // Recorded only once authenticated, so forged counters cannot move the window.
  if (!kp.replay.accept(counter)) return util::fail("awg: replayed or stale data message");
  return plain;
}

}  // namespace engines::awg
