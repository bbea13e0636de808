#include "engines/awg/framing.h"

#include <algorithm>

namespace engines::awg {

namespace {

constexpr std::size_t kDatagramMax = 65535;
constexpr std::size_t kBaseSize[4] = {kInitiationSize, kResponseSize, kCookieReplySize,
                                      kTransportMinSize};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putBE32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::size_t awgIndexOf(awgMsgType t) {
  return static_cast<std::size_t>(t) - 1;
}

util::Result<awgHeaderRange> awgParseHeaderRange(std::string_view text) {
  std::string_view s = trim(text);
  std::size_t dash = s.find('-');
  auto lo = decimal(trim(s.substr(0, dash)));
  auto hi = dash == std::string_view::npos ? lo : decimal(trim(s.substr(dash + 1)));
  if (!lo || !hi || *lo > UINT32_MAX || *hi > UINT32_MAX || *lo > *hi) {
    return util::fail("awg: a header is a 32-bit number or a range \"low-high\"");
  }
  return awgHeaderRange{static_cast<std::uint32_t>(*lo), static_cast<std::uint32_t>(*hi)};
}

util::Result<awgSignature> awgParseSignature(std::string_view text) {
  awgSignature sig;
  std::string_view s = trim(text);
  std::size_t total = 0;
  while (!s.empty()) {
    if (s.front() != '<') return util::fail("awg: a signature packet is a sequence of <tags>");
    std::size_t close = s.find('>');
    if (close == std::string_view::npos) return util::fail("awg: a signature tag is not closed");
    std::string_view body = trim(s.substr(1, close - 1));
    s = trim(s.substr(close + 1));
    std::size_t sp = body.find_first_of(" \t");
    std::string_view kind = body.substr(0, sp);
    std::string_view arg =
        sp == std::string_view::npos ? std::string_view() : trim(body.substr(sp));
    awgSigTag tag;
    if (kind == "b") {
      if (arg.size() >= 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X'))
        arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2 != 0) {
        return util::fail("awg: <b> needs an even number of hex digits");
      }
      tag.kind = awgSigTag::Kind::kBytes;
      for (std::size_t i = 0; i < arg.size(); i += 2) {
        int h = hexValue(arg[i]), l = hexValue(arg[i + 1]);
        if (h < 0 || l < 0) return util::fail("awg: <b> needs an even number of hex digits");
        tag.bytes.push_back(static_cast<std::uint8_t>(h << 4 | l));
      }
      total += tag.bytes.size();
    } else if (kind == "c" || kind == "t") {
      if (!arg.empty()) return util::fail("awg: <c> and <t> take no argument");
      tag.kind = kind == "c" ? awgSigTag::Kind::kCounter : awgSigTag::Kind::kTimestamp;
      total += 4;
    } else if (kind == "r" || kind == "rc" || kind == "rd" || kind == "dz") {
      auto n = decimal(arg);
      if (!n || *n > kDatagramMax) {
        return util::fail("awg: <" + std::string(kind) + "> needs a length of 0-65535");
      }
      tag.kind = kind == "r"    ? awgSigTag::Kind::kRandom
                 : kind == "rc" ? awgSigTag::Kind::kRandomChars
                 : kind == "rd" ? awgSigTag::Kind::kRandomDigits
                                : awgSigTag::Kind::kZeros;
      tag.size = static_cast<std::uint32_t>(*n);
      total += tag.size;
    } else {
      return util::fail("awg: unknown signature tag <" + std::string(kind) + ">");
    }
    if (total > kDatagramMax) return util::fail("awg: a signature packet is over 65535 bytes");
    sig.push_back(std::move(tag));
  }
  return sig;
}

util::Result<void> awgCheckObfuscation(const awgObfuscation& o) {
  if (o.jmin > o.jmax) return util::fail("awg: jmin is greater than jmax");
  if (o.jmax > kDatagramMax) return util::fail("awg: a junk datagram is at most 65535 bytes");
  if (o.jc > 128) return util::fail("awg: jc is at most 128");
  for (std::size_t i = 0; i < 4; ++i) {
    if (o.pad[i] + kBaseSize[i] > kDatagramMax) {
      return util::fail("awg: padding makes a message larger than a datagram");
    }
    for (std::size_t j = i + 1; j < 4; ++j) {
      const auto& a = o.headers[i];
      const auto& b = o.headers[j];
      if (a.lo <= b.hi && b.lo <= a.hi) {
        return util::fail("awg: the header values of two message kinds overlap");
      }
    }
  }
  return {};
}

std::uint32_t awgPickHeader(const awgObfuscation& o, awgMsgType t, awgRandom& rng) {
  const auto& r = o.headers[awgIndexOf(t)];
  if (r.lo == r.hi) return r.lo;
  return static_cast<std::uint32_t>(rng.between(r.lo, r.hi));
}

Bytes awgPadMessage(const awgObfuscation& o, awgMsgType t, ByteView msg, awgRandom& rng) {
  const std::size_t pad = o.pad[awgIndexOf(t)];
  Bytes out(pad + msg.size());
  if (pad > 0) rng.fill(std::span<std::uint8_t>(out.data(), pad));
  std::copy(msg.begin(), msg.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
  return out;
}

std::optional<awgClassified> awgClassify(const awgObfuscation& o, ByteView d) {
  // Handshake messages have one size each; data messages any size from their minimum.
  for (awgMsgType t : {awgMsgType::kInitiation, awgMsgType::kResponse, awgMsgType::kCookieReply}) {
    const std::size_t i = awgIndexOf(t);
    if (d.size() != o.pad[i] + kBaseSize[i]) continue;
    if (o.headers[i].contains(awgLoad32(d.data() + o.pad[i]))) return awgClassified{t, o.pad[i]};
  }
  const std::size_t p4 = o.pad[3];
  if (d.size() >= p4 + kTransportMinSize && o.headers[3].contains(awgLoad32(d.data() + p4))) {
    return awgClassified{awgMsgType::kTransport, p4};
  }
  return std::nullopt;
}

Bytes awgBuildSignature(const awgSignature& sig, awgRandom& rng, std::uint32_t counter,
                        std::int64_t wallNs) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  Bytes out;
  for (const auto& tag : sig) {
    switch (tag.kind) {
      case awgSigTag::Kind::kBytes:
        out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
        break;
      case awgSigTag::Kind::kCounter:
        putBE32(out, counter);
        break;
      case awgSigTag::Kind::kTimestamp:
        putBE32(out, static_cast<std::uint32_t>(wallNs / 1000000000));
        break;
      case awgSigTag::Kind::kRandom: {
        std::size_t at = out.size();
        out.resize(at + tag.size);
        rng.fill(std::span<std::uint8_t>(out.data() + at, tag.size));
        break;
      }
      case awgSigTag::Kind::kRandomChars:
        for (std::uint32_t i = 0; i < tag.size; ++i) out.push_back(kLetters[rng.below(52)]);
        break;
      case awgSigTag::Kind::kRandomDigits:
        for (std::uint32_t i = 0; i < tag.size; ++i) {
          out.push_back(static_cast<std::uint8_t>('0' + rng.below(10)));
        }
        break;
      case awgSigTag::Kind::kZeros:
        out.resize(out.size() + tag.size, 0);
        break;
    }
  }
  return out;
}

std::vector<Bytes> awgHandshakePreamble(const awgObfuscation& o, awgRandom& rng,
                                        std::uint32_t& counter, std::int64_t wallNs) {
  std::vector<Bytes> out;
  for (const auto& sig : o.signatures) {
    if (sig.empty()) continue;
    out.push_back(awgBuildSignature(sig, rng, counter++, wallNs));
  }
  for (std::uint32_t i = 0; i < o.jc; ++i) {
    Bytes junk(rng.between(o.jmin, o.jmax));
    rng.fill(junk);
    out.push_back(std::move(junk));
  }
  return out;
}

}  // namespace engines::awg
