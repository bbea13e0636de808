#include "proto/vmess/header.h"

#include "proto/vless/address.h"

namespace proto::vmess {

namespace {

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A response header holds 4 bytes and a command of at most 255.
constexpr std::size_t kMaxResponseHeader = 4 + 255;

}  // namespace

std::vector<std::uint8_t> encodeInstruction(const Instruction& in) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + 256);
  out.push_back(1);  // version
  out.insert(out.end(), in.bodyIv.begin(), in.bodyIv.end());
  out.insert(out.end(), in.bodyKey.begin(), in.bodyKey.end());
  out.push_back(in.responseAuth);
  out.push_back(in.options);
  std::size_t pad = std::min<std::size_t>(in.padding.size(), 15);
  out.push_back(static_cast<std::uint8_t>((pad << 4) | static_cast<std::uint8_t>(in.security)));
  out.push_back(0);  // reserved
  out.push_back(static_cast<std::uint8_t>(in.command));
  if (in.command != Command::kMux) vless::appendPortAddress(in.dest, out);
  out.insert(out.end(), in.padding.begin(), in.padding.begin() + static_cast<std::ptrdiff_t>(pad));
  std::uint32_t sum = fnv1a32(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (24 - 8 * i)));
  return out;
}

std::vector<std::uint8_t> sealRequestHeader(const Key16& cmdKey,
                                            std::span<const std::uint8_t> plain,
                                            std::int64_t unixSeconds,
                                            std::span<const std::uint8_t, 4> authRand,
                                            std::span<const std::uint8_t, 8> nonce) {
  Key16 id = authId(cmdKey, unixSeconds, authRand);
  std::string_view idText = asText(id);
  std::string_view nonceText = asText(nonce);
  const std::uint8_t lenBytes[2] = {static_cast<std::uint8_t>(plain.size() >> 8),
                                    static_cast<std::uint8_t>(plain.size() & 0xff)};
  Key16 lenKey = kdf16(cmdKey, {"VMess Header AEAD Key_Length", idText, nonceText});
  Hash32 lenIv = kdf(cmdKey, {"VMess Header AEAD Nonce_Length", idText, nonceText});
  Key16 payloadKey = kdf16(cmdKey, {"VMess Header AEAD Key", idText, nonceText});
  Hash32 payloadIv = kdf(cmdKey, {"VMess Header AEAD Nonce", idText, nonceText});

  std::vector<std::uint8_t> out(id.begin(), id.end());
  auto sealedLen = gcmSeal(lenKey, std::span(lenIv).first(12), lenBytes, id);
  out.insert(out.end(), sealedLen.begin(), sealedLen.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  auto sealedPayload = gcmSeal(payloadKey, std::span(payloadIv).first(12), plain, id);
  out.insert(out.end(), sealedPayload.begin(), sealedPayload.end());
  return out;
}

Key16 responseKey(const Key16& requestKey) {
  Hash32 h = sha256(requestKey);
  Key16 out;
  std::copy(h.begin(), h.begin() + 16, out.begin());
  return out;
}

util::Result<std::size_t> openResponseHeader(std::span<const std::uint8_t> in, const Key16& respKey,
                                             const Key16& respIv, std::uint8_t responseAuth) {
  constexpr std::size_t kSealedLen = 2 + 16;
  if (in.size() < kSealedLen) return std::size_t{0};
  Key16 lenKey = kdf16(respKey, {"AEAD Resp Header Len Key"});
  Hash32 lenIv = kdf(respIv, {"AEAD Resp Header Len IV"});
  auto len = gcmOpen(lenKey, std::span(lenIv).first(12), in.first(kSealedLen), {});
  if (!len) return util::fail("cannot open its length (a wrong id or not a vmess server)");
  std::size_t size = (std::size_t{(*len)[0]} << 8) | (*len)[1];
  if (size < 4 || size > kMaxResponseHeader) {
    return util::fail("length " + std::to_string(size) + " out of range");
  }
  if (in.size() < kSealedLen + size + 16) return std::size_t{0};
  Key16 key = kdf16(respKey, {"AEAD Resp Header Key"});
  Hash32 iv = kdf(respIv, {"AEAD Resp Header IV"});
  auto plain = gcmOpen(key, std::span(iv).first(12), in.subspan(kSealedLen, size + 16), {});
  if (!plain) return util::fail("cannot open it");
  const auto& p = *plain;
  if (p[0] != responseAuth) return util::fail("it answers another request");
  // p[1] options, p[2] command, p[3] its length: a dynamic port we do not follow.
  if (4 + std::size_t{p[3]} > p.size()) return util::fail("command longer than the header");
  return kSealedLen + size + 16;
}

}  // namespace proto::vmess
