// The simple forms: the "dial" endpoint (also the untyped endpoint fallback), a fixed address
// dialed with a dialer, and the "tcpudp" pair of any stream dialer with any packet listener.
#include <charconv>

#include "core/config/provider.h"

namespace config {

namespace {

// Where to connect and what to connect with. The plain text form sets only the address and leaves
// dialer as default-constructed.
struct DialEndpointConfig {
  std::string address;
  ConfigNode dialer;
};

// Accepts either a bare address text or a map with address and dialer, then validates the address.
// The host and port pieces are used only for the checks; the caller gets the address text
// unchanged and parses it again into a destination.
util::Result<DialEndpointConfig> decodeDialEndpoint(const ConfigNode& node) {
  if (node.isNone()) return util::fail("endpoint config cannot be nil");
  DialEndpointConfig c;
  if (const auto* t = node.asText()) {
    c.address = *t;
  } else if (node.isMap()) {
    auto r = configyaml::MapToAny(node, {configyaml::textField("address", &c.address),
                                         configyaml::nodeField("dialer", &c.dialer)});
    if (!r) return util::fail(r.error());
  } else {
    return util::fail("endpoint config of type " + node.typeName() + " is not supported");
  }
  // host:port with a non-empty host and a non-zero decimal 16-bit port.
  std::string_view a = c.address;
  std::string_view host, port;
  // Bracketed form, needed for IPv6 hosts. In "[::1]:443" the closing bracket is at index 4, so
  // the host is the three characters from index 1 and the port starts at index 6.
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    // The size test must precede the index, as the bracket may be the last character.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return util::fail(
          util::Error::wrap("invalid address format",
                            util::Error("address " + c.address + ": missing port in address")));
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier colon in the host, where the next check finds
    // it. "::1:443" would give the host "::1" and is refused; IPv6 needs brackets.
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) {
      return util::fail(
          util::Error::wrap("invalid address format",
                            util::Error("address " + c.address + ": missing port in address")));
    }
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return util::fail(
          util::Error::wrap("invalid address format",
                            util::Error("address " + c.address + ": too many colons in address")));
    }
    port = a.substr(colon + 1);
  }
  if (host.empty()) return util::fail("host must not be empty");
  if (port.empty()) return util::fail("port must not be empty");
  unsigned value = 0;
  // from_chars skips no spaces and takes no sign for an unsigned value, and the end test rejects
  // trailing text such as "80x". A number too large for unsigned sets ec, while 70000 parses and
  // is stopped by the 65535 limit.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return util::fail(util::Error::wrap(
        "invalid port number",
        util::Error("strconv.ParseUint: parsing \"" + std::string(port) + "\": invalid syntax")));
  }
  // Checked on the value, not the text, so "000" is refused too.
  if (value == 0) return util::fail("port must not be zero");
  return c;
}

// Shared body of the two direct endpoints. The type of dialers picks the stream or packet grammar,
// network is stored in the destination, and make joins the parsed dialer and destination into the
// concrete endpoint. The address is checked before the dialer is parsed, so a bad address is
// reported first.
template <typename Endpoint, typename DialerT, typename MakeEndpoint>
util::Result<Endpoint> directEndpoint(const ConfigNode& node, const TypeParser<DialerT>& dialers,
                                      net::Network network, MakeEndpoint make) {
  auto c = decodeDialEndpoint(node);
  if (!c) return util::fail(c.error());
  auto dest = net::Destination::parse(c->address, network);
  if (!dest) return util::fail(util::Error::wrap("invalid address format", dest.error()));
  auto dialer = dialers.Parse(util::Context::background(), c->dialer);
  if (!dialer) return util::fail(util::Error::wrap("failed to create sub-dialer", dialer.error()));
  Endpoint e;
  e.info = dialer->info;
  // Over a direct dialer the first machine contacted is this address itself. Over a tunneled one
  // it is the tunnel's server, so the dialer's own firstHop is kept.
  if (e.info.connType == ConnType::kDirect) e.info.firstHop = c->address;
  e.impl = make(dialer->impl, std::move(*dest));
  return e;
}

}  // namespace

// Ties the shared body to TCP. The lambda takes its dialer by value and moves it into the
// endpoint, which then shares ownership of it.
util::Result<StreamEndpoint> parseDirectStreamEndpoint(const ConfigNode& node,
                                                       const TypeParser<StreamDialer>& dialers) {
  return directEndpoint<StreamEndpoint>(
      node, dialers, net::Network::kTcp, [](auto d, net::Destination a) {
        return std::make_shared<net::StreamDialerEndpoint>(std::move(d), std::move(a));
      });
}

// Same path with the UDP network and a packet dialer.
util::Result<PacketEndpoint> parseDirectPacketEndpoint(const ConfigNode& node,
                                                       const TypeParser<PacketDialer>& dialers) {
  return directEndpoint<PacketEndpoint>(
      node, dialers, net::Network::kUdp, [](auto d, net::Destination a) {
        return std::make_shared<net::PacketDialerEndpoint>(std::move(d), std::move(a));
      });
}

// The two halves are independent: each node goes to its own parser, and nothing requires them to
// share a server or protocol. TCP is parsed first, so its error wins when both are bad.
util::Result<TransportPairRef> parseTCPUDPTransportPair(const util::Context& ctx,
                                                        const ConfigNode& node,
                                                        const TypeParser<StreamDialer>& sd,
                                                        const TypeParser<PacketListener>& pl) {
  ConfigNode tcp, udp;
  auto r = configyaml::MapToAny(
      node, {configyaml::nodeField("tcp", &tcp), configyaml::nodeField("udp", &udp)});
  if (!r) return util::fail(util::Error::wrap("invalid config format", r.error()));
  auto s = sd.Parse(ctx, tcp);
  if (!s) return util::fail(util::Error::wrap("failed to parse StreamDialer", s.error()));
  auto p = pl.Parse(ctx, udp);
  if (!p) return util::fail(util::Error::wrap("failed to parse PacketListener", p.error()));
  return std::make_shared<TransportPair>(*s, *p);
}

}  // namespace config
