#include "engines/awg/tunnel_dns.h"

#include <sodium.h>

#include "core/stack/device_interface.h"
#include "core/stack/udp_socket.h"

namespace engines::awg {

namespace {

constexpr std::uint16_t kTypeA = 1, kClassIN = 1;

std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// Skips a (possibly compressed) name starting at `at`; none when it runs past the message.
std::optional<std::size_t> skipName(std::span<const std::uint8_t> m, std::size_t at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t len = m[at];
    if (len == 0) return at + 1;
    if ((len & 0xC0) == 0xC0) {
      if (at + 2 > m.size()) return std::nullopt;
      return at + 2;  // a pointer ends the name here
    }
    if ((len & 0xC0) != 0) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> awgDnsQuery(std::string_view host, std::uint16_t id) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return util::fail("dns: not a host name");
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 0x01,
                                 0x00,  // recursion desired
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63) return util::fail("dns: not a host name");
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
  }
  q.insert(q.end(), {0, 0, kTypeA, 0, kClassIN});
  return q;
}

util::Result<std::vector<boost::asio::ip::address_v4>> awgDnsAnswer(std::span<const std::uint8_t> m,
                                                                    std::uint16_t id) {
  if (m.size() < 12) return util::fail("dns: short reply");
  if (get16(m, 0) != id || (m[2] & 0x80) == 0) return util::fail("dns: not the reply to the query");
  const int rcode = m[3] & 0x0F;
  if (rcode == 3) return util::fail("dns: no such name");
  if (rcode != 0) return util::fail("dns: the server answered with code " + std::to_string(rcode));
  const std::uint16_t qd = get16(m, 4), an = get16(m, 6);
  std::size_t at = 12;
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto end = skipName(m, at);
    if (!end || *end + 4 > m.size()) return util::fail("dns: malformed reply");
    at = *end + 4;
  }
  std::vector<boost::asio::ip::address_v4> out;
  for (std::uint16_t i = 0; i < an; ++i) {
    auto end = skipName(m, at);
    if (!end || *end + 10 > m.size()) return util::fail("dns: malformed reply");
    const std::uint16_t type = get16(m, *end), cls = get16(m, *end + 2);
    const std::uint16_t rdlen = get16(m, *end + 8);
    const std::size_t rdata = *end + 10;
    if (rdata + rdlen > m.size()) return util::fail("dns: malformed reply");
    if (type == kTypeA && cls == kClassIN && rdlen == 4) {
      out.emplace_back(boost::asio::ip::address_v4::bytes_type{m[rdata], m[rdata + 1], m[rdata + 2],
                                                               m[rdata + 3]});
    }
    at = rdata + rdlen;
  }
  if (out.empty()) return util::fail("dns: no IPv4 address for the name");
  return out;
}

util::Task<util::Result<std::vector<boost::asio::ip::address_v4>>> awgLookupInTunnel(
    std::shared_ptr<stack::DeviceInterface> iface, std::vector<boost::asio::ip::address_v4> servers,
    std::string host, util::Clock& clock, util::Duration timeout) {
  if (!iface) co_return util::fail("dns: the tunnel is closed");
  if (servers.empty()) co_return util::fail("dns: no DNS server in the tunnel");
  auto sock = iface->ListenUdp();
  if (!sock) co_return util::fail(sock.error());
  const util::TimePoint end = clock.now() + timeout;
  const util::Duration share = timeout / static_cast<int>(servers.size());
  util::Error last("dns: no answer from the tunnel's DNS servers");
  std::vector<std::uint8_t> buf(4096);
  for (const auto& server : servers) {
    std::uint16_t id = 0;
    randombytes_buf(&id, sizeof id);
    auto q = awgDnsQuery(host, id);
    if (!q) co_return util::fail(q.error());
    if (auto sent = (*sock)->SendTo(*q, {server, 53}); !sent) {
      last = sent.error();
      continue;
    }
    (*sock)->SetReadDeadline(std::min(end, clock.now() + share));
    // Replies from elsewhere or to an older query are skipped; the deadline bounds the loop.
    for (int i = 0; i < 16; ++i) {
      auto got = co_await (*sock)->ReadFrom(buf);
      if (!got) {
        last = got.error();
        break;
      }
      if (got->from.isIp() && got->from.udpEndpoint().address() != server) continue;
      auto answer = awgDnsAnswer({buf.data(), got->size}, id);
      if (answer) {
        (*sock)->Close();
        co_return answer;
      }
      last = answer.error();
      if (answer.error().message() != "dns: not the reply to the query") break;
    }
    if (clock.now() >= end) break;
  }
  (*sock)->Close();
  co_return util::fail(last);
}

}  // namespace engines::awg
