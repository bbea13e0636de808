// A small DNS client for names looked up inside the tunnel: A queries over UDP from the tunnel
// interface to the tunnel's DNS servers (the ones a VPN profile names, reachable only through
// the peer), one server after another, each with its share of the time-out.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async.h"
#include "util/clock.h"
#include "util/result.h"

namespace stack {
class DeviceInterface;
}

namespace engines::awg {

// The query for `host` (type A, recursion desired) with id `id`; fails on a name that is not a
// DNS name (empty labels, labels over 63 bytes, over 253 bytes in all).
util::Result<std::vector<std::uint8_t>> awgDnsQuery(std::string_view host, std::uint16_t id);
// The IPv4 addresses an answer to query `id` carries (CNAME chains followed by the server, as
// they come in the answer section). Fails with the server's error code on a refusal or
// NXDOMAIN, on a reply to another query and on a malformed message; never reads past it.
util::Result<std::vector<boost::asio::ip::address_v4>> awgDnsAnswer(
    std::span<const std::uint8_t> msg, std::uint16_t id);

// Looks `host` up through `servers` from `iface`, giving up after `timeout`.
util::Task<util::Result<std::vector<boost::asio::ip::address_v4>>> awgLookupInTunnel(
    std::shared_ptr<stack::DeviceInterface> iface, std::vector<boost::asio::ip::address_v4> servers,
    std::string host, util::Clock& clock, util::Duration timeout);

}  // namespace engines::awg
