// The datagrams the leg prober sends through a leg, byte for byte, and the checks on what comes
// back: a DNS query for the UDP probe, STUN Binding Requests of a chosen size for the full-size
// datagram check, and a QUIC long-header packet of an unknown version that any QUIC server must
// answer with a version negotiation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace config::legsel {

// An A query for "com" with recursion desired and id 0: small enough for any path, and every
// resolver answers it.
inline constexpr std::array<std::uint8_t, 21> kLegProbeDNSQuery = {
    0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x03, 0x63, 0x6F, 0x6D, 0x00, 0x00, 0x01, 0x00, 0x01};

using legSTUNTxID = std::array<std::uint8_t, 12>;
using legQUICConnID = std::array<std::uint8_t, 8>;

struct legSTUNRequest {
  std::vector<std::uint8_t> bytes;
  legSTUNTxID tid{};
};

// A Binding Request padded to `size` bytes (at least 24, rounded down to a multiple of 4) with a
// PADDING attribute; the transaction id comes from the system's cryptographic source.
legSTUNRequest legProbeSTUNRequest(std::size_t size);

// The transaction id of a STUN response (success or error class) carrying the magic cookie;
// nullopt for anything else.
std::optional<legSTUNTxID> legProbeSTUNReplyID(std::span<const std::uint8_t> reply);

struct legQUICPacket {
  std::vector<std::uint8_t> bytes;
  legQUICConnID dcid{};
  legQUICConnID scid{};
};

// A long-header packet of `size` bytes (at least 23) with the reserved version 0x1A2A3A4A, so a
// server answers with a version negotiation instead of starting a handshake.
legQUICPacket legProbeQUICPacket(std::size_t size);

// True when `reply` is a version negotiation answering the packet with these ids: the server's
// destination id is our source id and its source id our destination id.
bool legProbeQUICVNOK(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> dcid,
                      std::span<const std::uint8_t> scid);

// Random bytes from the system's cryptographic source.
void legProbeRandom(std::span<std::uint8_t> out);

}  // namespace config::legsel
