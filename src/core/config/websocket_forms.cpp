// The websocket endpoints: streams and datagrams inside a websocket to a URL, over a stream
// endpoint that reaches the server.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/config/forms.h"
#include "core/useragent/useragent.h"
#include "proto/websocket/websocket.h"
#include "util/runtime.h"

namespace config {

namespace {

// An unset endpoint means the server is reached at the URL's own host and port.
struct WebsocketEndpointConfig {
  std::string url;
  ConfigNode endpoint;
};

// The websocket URL with its default port made explicit, and the inner endpoint it rides on.
template <typename Make>
auto websocketEndpoint(const util::Context& ctx, const ConfigNode& node,
                       const TransportProvider& tp, Make make)
    -> decltype(make(std::string(), StreamEndpoint{})) {
  WebsocketEndpointConfig c;
  auto r = configyaml::MapToAny(
      node, {configyaml::textField("url", &c.url), configyaml::nodeField("endpoint", &c.endpoint)});
  if (!r) return util::fail(util::Error::wrap("invalid config format", r.error()));
  // parse_uri accepts only a URL with a scheme, so a bare "example.com/path" fails here. The
  // result is a view into c.url; the url object below is an owned copy that can be edited.
  auto parsed = boost::urls::parse_uri(c.url);
  if (!parsed)
    return util::fail(util::Error::wrap("url is invalid", util::Error(parsed.error().message())));
  boost::urls::url u(*parsed);
  if (!u.has_port()) {
    // This is a view into u's buffer, so it must not be read again once set_scheme has changed
    // that buffer.
    auto scheme = u.scheme();
    if (scheme == "ws" || scheme == "http") {
      u.set_scheme("ws");
      u.set_port_number(80);
    } else if (scheme == "wss" || scheme == "https") {
      u.set_scheme("wss");
      u.set_port_number(443);
    }
  }
  if (c.endpoint.isNone()) {
    std::string host(u.encoded_host());
    if (u.host_type() == boost::urls::host_type::ipv6)
      host = "[" + std::string(u.host_address()) + "]";
    c.endpoint = ConfigNode::text(host + ":" + std::string(u.port()));
  }
  // The inner endpoint is a stream endpoint even when the websocket will carry datagrams.
  auto inner = tp.streamEndpoints->Parse(ctx, c.endpoint);
  if (!inner)
    return util::fail(util::Error::wrap("failed to parse websocket endpoint", inner.error()));
  return make(std::string(u.buffer()), *inner);
}

// Builds a fresh set of options for each endpoint, with the User-Agent header both websocket forms
// send.
proto::websocket::WebsocketOptions websocketOptions() {
  proto::websocket::WebsocketOptions o;
  o.headers.emplace_back("User-Agent", std::string(useragent::kUserAgent));
  return o;
}

}  // namespace

// The lambda supplies only the last step, once the URL and inner endpoint are ready. It captures
// tp by reference, which holds because websocketEndpoint calls it before returning. The result
// keeps the inner endpoint's info: the websocket layer changes neither the connection type nor the
// first hop.
util::Result<StreamEndpoint> parseWebsocketStreamEndpoint(const util::Context& ctx,
                                                          const ConfigNode& node,
                                                          const TransportProvider& tp) {
  return websocketEndpoint(
      ctx, node, tp, [&tp](std::string url, StreamEndpoint inner) -> util::Result<StreamEndpoint> {
        auto e = proto::websocket::newWebsocketStreamEndpointCloseSafe(
            url, inner.impl, *tp.env.clock, websocketOptions());
        if (!e) return util::fail(e.error());
        return StreamEndpoint{inner.info, *e};
      });
}

// Differs from the stream form in the endpoint it makes; the labels again come from the inner
// stream endpoint.
util::Result<PacketEndpoint> parseWebsocketPacketEndpoint(const util::Context& ctx,
                                                          const ConfigNode& node,
                                                          const TransportProvider& tp) {
  return websocketEndpoint(
      ctx, node, tp, [&tp](std::string url, StreamEndpoint inner) -> util::Result<PacketEndpoint> {
        auto e = proto::websocket::newWebsocketPacketEndpoint(url, inner.impl, *tp.env.clock,
                                                              websocketOptions());
        if (!e) return util::fail(e.error());
        return PacketEndpoint{inner.info, *e};
      });
}

}  // namespace config
