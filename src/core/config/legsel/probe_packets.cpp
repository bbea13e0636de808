#include "core/config/legsel/probe_packets.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace config::legsel {

namespace {

constexpr std::uint32_t kSTUNMagicCookie = 0x2112A442;
constexpr std::uint16_t kSTUNBindingRequest = 0x0001;
constexpr std::uint16_t kSTUNAttrPadding = 0x0026;
constexpr std::uint32_t kQUICForceNegotiation = 0x1A2A3A4A;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}

}  // namespace

void legProbeRandom(std::span<std::uint8_t> out) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("leg prober: the random source is not available");
  randombytes_buf(out.data(), out.size());
}

legSTUNRequest legProbeSTUNRequest(std::size_t size) {
  size = std::max<std::size_t>(size, 24) & ~std::size_t{3};
  // The length fields are 16 bits; a datagram never gets near that anyway.
  size = std::min<std::size_t>(size, 65532);
  legSTUNRequest r;
  r.bytes.assign(size, 0);
  put16(r.bytes, 0, kSTUNBindingRequest);
  put16(r.bytes, 2, static_cast<std::uint32_t>(size - 20));
  put32(r.bytes, 4, kSTUNMagicCookie);
  legProbeRandom(r.tid);
  std::copy(r.tid.begin(), r.tid.end(), r.bytes.begin() + 8);
  put16(r.bytes, 20, kSTUNAttrPadding);
  put16(r.bytes, 22, static_cast<std::uint32_t>(size - 24));
  return r;
}

std::optional<legSTUNTxID> legProbeSTUNReplyID(std::span<const std::uint8_t> reply) {
  if (reply.size() < 20) return std::nullopt;
  // The two top bits of every STUN message are zero; the class bit 0x0100 marks a response
  // (success or error), which rules out our own requests looped back.
  if ((reply[0] & 0xC0) != 0 || (reply[0] & 0x01) == 0) return std::nullopt;
  std::uint32_t cookie = (std::uint32_t{reply[4]} << 24) | (std::uint32_t{reply[5]} << 16) |
                         (std::uint32_t{reply[6]} << 8) | reply[7];
  if (cookie != kSTUNMagicCookie) return std::nullopt;
  legSTUNTxID id{};
  std::copy(reply.begin() + 8, reply.begin() + 20, id.begin());
  return id;
}

legQUICPacket legProbeQUICPacket(std::size_t size) {
  size = std::max<std::size_t>(size, 23);
  std::array<std::uint8_t, 17> r{};
  legProbeRandom(r);
  legQUICPacket p;
  p.bytes.assign(size, 0);
  p.bytes[0] = r[0] | 0xC0;
  put32(p.bytes, 1, kQUICForceNegotiation);
  p.bytes[5] = 8;
  std::copy(r.begin() + 1, r.begin() + 9, p.bytes.begin() + 6);
  p.bytes[14] = 8;
  std::copy(r.begin() + 9, r.begin() + 17, p.bytes.begin() + 15);
  std::copy(r.begin() + 1, r.begin() + 9, p.dcid.begin());
  std::copy(r.begin() + 9, r.begin() + 17, p.scid.begin());
  return p;
}

bool legProbeQUICVNOK(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> dcid,
                      std::span<const std::uint8_t> scid) {
  if (reply.size() <= 6 || (reply[0] & 0x80) == 0) return false;
  if (reply[1] != 0 || reply[2] != 0 || reply[3] != 0 || reply[4] != 0) return false;
  std::size_t at = 5;
  if (reply[at] != scid.size() || reply.size() < at + 1 + scid.size() + 1) return false;
  if (!std::equal(scid.begin(), scid.end(), reply.begin() + at + 1)) return false;
  at += 1 + scid.size();
  if (reply[at] != dcid.size() || reply.size() < at + 1 + dcid.size()) return false;
  return std::equal(dcid.begin(), dcid.end(), reply.begin() + at + 1);
}

}  // namespace config::legsel
