// AmneziaWG's disguise of WireGuard datagrams: message-type header values (fixed or drawn from a
// range per message), random padding in front of each message kind, junk datagrams and signature
// packets sent ahead of a handshake initiation. With every knob neutral the datagrams are plain
// WireGuard.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/awg/messages.h"
#include "engines/awg/random.h"
#include "util/result.h"

namespace engines::awg {

struct awgHeaderRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool contains(std::uint32_t v) const { return v >= lo && v <= hi; }
};

// One tag of a signature packet template.
struct awgSigTag {
  enum class Kind { kBytes, kCounter, kTimestamp, kRandom, kRandomChars, kRandomDigits, kZeros };
  Kind kind = Kind::kBytes;
  Bytes bytes;             // kBytes
  std::uint32_t size = 0;  // the random and zero kinds
};
using awgSignature = std::vector<awgSigTag>;

struct awgObfuscation {
  std::uint32_t jc = 0, jmin = 0, jmax = 0;
  // Padding in front of initiation, response, cookie reply and data messages.
  std::array<std::uint32_t, 4> pad{};
  std::array<awgHeaderRange, 4> headers{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<awgSignature, 5> signatures;
};

// "1234" or "100-200" (decimal, 32-bit).
util::Result<awgHeaderRange> awgParseHeaderRange(std::string_view text);
// A template of tags: <b 0xHEX> bytes, <c> a 32-bit packet counter, <t> a 32-bit Unix time (both
// big-endian), <r N> random bytes, <rc N> random letters, <rd N> random digits, <dz N> zeros.
util::Result<awgSignature> awgParseSignature(std::string_view text);
// Refuses settings the device cannot frame with: overlapping header ranges, a junk range upside
// down or over one datagram, padding that overflows a datagram.
util::Result<void> awgCheckObfuscation(const awgObfuscation& o);

std::size_t awgIndexOf(awgMsgType t);

// The header value for a message of kind `t` (drawn from its range).
std::uint32_t awgPickHeader(const awgObfuscation& o, awgMsgType t, awgRandom& rng);
// The datagram for a finished message of kind `t`: random padding of its kind in front.
Bytes awgPadMessage(const awgObfuscation& o, awgMsgType t, ByteView msg, awgRandom& rng);

struct awgClassified {
  awgMsgType type;
  std::size_t offset;  // where the message starts in the datagram
};
// What a received datagram carries; none for junk, signature packets and anything unknown.
std::optional<awgClassified> awgClassify(const awgObfuscation& o, ByteView datagram);

// The datagrams sent ahead of an initiation: the signature packets i1..i5 that are set, then jc
// junk datagrams of jmin..jmax random bytes. `counter` numbers the signature packets sent.
std::vector<Bytes> awgHandshakePreamble(const awgObfuscation& o, awgRandom& rng,
                                        std::uint32_t& counter, std::int64_t wallNs);
Bytes awgBuildSignature(const awgSignature& sig, awgRandom& rng, std::uint32_t counter,
                        std::int64_t wallNs);

}  // namespace engines::awg
