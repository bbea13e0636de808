#include "engines/xray/builder.h"

#include "core/config/xray/keys.h"
#include "engines/xray/errors.h"
#include "engines/xray/outbounds.h"
#include "engines/xray/stream_settings.h"
#include "net/endpoint.h"
#include "proto/http_connect/client.h"
#include "proto/mux/client.h"
#include "proto/shadowsocks/packet_listener.h"
#include "proto/shadowsocks/stream_dialer.h"
#include "proto/socks5/client.h"
#include "proto/trojan/client.h"
#include "proto/vless/vless.h"
#include "proto/vmess/vmess.h"

namespace engines::xray {

namespace {

using config::xray::lowerASCII;
using config::xray::trimSpace;

std::string labelOf(const OutboundConfig& o) {
  return o.tag.empty() ? "#" + std::to_string(o.index) : o.tag;
}

util::Error buildError(const OutboundConfig& o, std::string text) {
  return engineError(ErrorKind::kConfig,
                     "xray-schema engine: outbound " + labelOf(o) + ": " + std::move(text));
}

// The server entry: settings.vnext[0] or settings.servers[0], or settings itself when it carries
// an address (the flat form).
const Json* serverEntry(const OutboundConfig& o) {
  for (std::string_view list : {"vnext", "servers"}) {
    const Json* l = foldField(o.settings, list);
    if (l && l->is_array() && !l->empty() && (*l)[0].is_object()) return &(*l)[0];
  }
  if (!foldString(o.settings, "address").empty()) return &o.settings;
  return nullptr;
}

// The first user of a server entry (vnext users), else the entry itself (flat forms).
const Json& firstUser(const Json& entry) {
  const Json* users = foldField(entry, "users");
  if (users && users->is_array() && !users->empty() && (*users)[0].is_object()) return (*users)[0];
  return entry;
}

struct Server {
  net::Destination dest;
  std::string text;  // host:port, beside errors
};

bool isLocalAddress(const net::Address& a) {
  if (a.isDomain()) {
    std::string n = lowerASCII(a.domainName());
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n == "localhost" || n.ends_with(".localhost");
  }
  const auto& ip = a.ipAddress();
  if (ip.is_unspecified() || ip.is_loopback()) return true;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

util::Result<Server> readServer(const OutboundConfig& o, const Json& entry, bool allowLocal) {
  std::string address(trimSpace(foldString(entry, "address")));
  if (address.empty()) return util::fail(buildError(o, "no server address"));
  const Json* portValue = foldField(entry, "port");
  double port = -1;
  if (portValue && portValue->is_number()) port = portValue->get<double>();
  if (portValue && portValue->is_string()) {
    try {
      port = std::stod(portValue->get<std::string>());
    } catch (const std::exception&) {
      port = -1;
    }
  }
  if (port < 1 || port > 65535 || port != static_cast<double>(static_cast<int>(port)))
    return util::fail(buildError(o, "the server port is not a number from 1 to 65535"));
  auto addr = net::Address::parse(address);
  if (!addr)
    return util::fail(buildError(o, "the server address is not a host name or an IP address"));
  if (!allowLocal && isLocalAddress(*addr)) {
    return util::fail(engineError(ErrorKind::kConfig,
                                  "xray-schema engine: outbound " + labelOf(o) +
                                      ": a server on loopback or link-local is refused: a served "
                                      "configuration may not reach this device's own services"));
  }
  Server s{net::Destination(*addr, static_cast<std::uint16_t>(port), net::Network::kTcp), {}};
  s.text = s.dest.hostPort();
  return s;
}

bool isProxyProtocol(const std::string& p) {
  return p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks" || p == "socks" ||
         p == "http";
}

util::Result<void> checkProtocol(const OutboundConfig& o) {
  const std::string& p = o.protocol;
  if (p == "wireguard") return util::fail(unsupportedFeature("the wireguard protocol"));
  if (p == "hysteria" || p == "hysteria2" || p == "hy2")
    return util::fail(unsupportedFeature("hysteria"));
  if (p == "freedom" || p == "direct" || p == "blackhole" || p == "block" || p == "dns" ||
      p == "loopback" || isProxyProtocol(p))
    return {};
  return util::fail(unsupportedFeature("the " + p.substr(0, 32) + " protocol"));
}

util::Result<void> checkProtocolSettings(const OutboundConfig& o, const Json* entry) {
  if (o.protocol == "vless" && entry) {
    const Json& user = firstUser(*entry);
    std::string flow = lowerASCII(trimSpace(foldString(user, "flow")));
    if (flow.empty()) flow = lowerASCII(trimSpace(foldString(o.settings, "flow")));
    if (flow.starts_with("xtls-rprx-vision"))
      return util::fail(unsupportedFeature("flow xtls-rprx-vision"));
    if (!flow.empty()) return util::fail(unsupportedFeature("flow " + flow.substr(0, 32)));
    std::string enc = lowerASCII(trimSpace(foldString(user, "encryption")));
    if (!enc.empty() && enc != "none") return util::fail(unsupportedFeature("VLESS encryption"));
  }
  if (o.protocol == "shadowsocks" && entry) {
    std::string method = lowerASCII(trimSpace(foldString(*entry, "method")));
    if (method.starts_with("2022-"))
      return util::fail(unsupportedFeature("Shadowsocks 2022 ciphers"));
  }
  return {};
}

}  // namespace

util::Result<void> checkOutbound(const OutboundConfig& o, bool allowLocalServers) {
  if (auto r = checkProtocol(o); !r) return r;
  const Json* entry = isProxyProtocol(o.protocol) ? serverEntry(o) : nullptr;
  if (isProxyProtocol(o.protocol) && !entry) return util::fail(buildError(o, "no server"));
  if (auto r = checkProtocolSettings(o, entry); !r) return r;
  if (entry) {
    auto server = readServer(o, *entry, allowLocalServers);
    if (!server) return util::fail(server.error());
    auto plan = readStreamSettings(o.streamSettings, server->dest.address.toString(), labelOf(o));
    if (!plan) return util::fail(plan.error());
  } else if (!o.streamSettings.empty()) {
    // A non-proxy outbound dials through the same settings (a freedom with sockopt); refuse what
    // they cannot run as well.
    auto plan = readStreamSettings(o.streamSettings, "", labelOf(o));
    if (!plan) return util::fail(plan.error());
  }
  if (o.mux.enabled) {
    proto::mux::MuxSettings m{true, o.mux.concurrency, o.mux.xudpConcurrency,
                              o.mux.xudpProxyUDP443};
    if (auto r = proto::mux::validate(m); !r) return util::fail(buildError(o, r.error().text()));
  }
  return {};
}

namespace {

using OpenStream = ProxyHandler::OpenStream;
using OpenPacket = ProxyHandler::OpenPacket;

template <typename D>
OpenStream streamOf(std::shared_ptr<D> d) {
  return [d](util::Context ctx, net::Destination dest) {
    return d->DialStream(std::move(ctx), std::move(dest));
  };
}

template <typename L>
OpenPacket listenerOf(std::shared_ptr<L> l) {
  return [l](util::Context ctx, net::Destination) { return l->ListenPacket(std::move(ctx)); };
}

// vless and vmess carry one UDP destination per stream, and Mux.Cool when it is on.
template <typename D>
void withMux(const OutboundConfig& o, const BuildEnv& env, const Server& server,
             std::shared_ptr<D> d, ProxyHandler::Parts& parts) {
  parts.direct = streamOf(d);
  OpenPacket plainPacket = [d](util::Context ctx, net::Destination dest) {
    return d->DialPacket(std::move(ctx), std::move(dest));
  };
  if (!o.mux.enabled) {
    parts.stream = parts.direct;
    parts.packet = plainPacket;
    return;
  }
  proto::mux::MuxSettings m{true, o.mux.concurrency, o.mux.xudpConcurrency, o.mux.xudpProxyUDP443};
  proto::mux::WorkerOptions w;
  w.server = server.text;
  w.owner = env.instance;
  w.retiredHold = env.retiredHold;
  auto mux = std::make_shared<proto::mux::MuxDialer>(
      m, w, [d](util::Context ctx) { return d->DialMux(std::move(ctx)); }, parts.direct,
      plainPacket, *env.clock);
  parts.mux = mux;
  parts.stream = streamOf(mux);
  parts.packet = [mux](util::Context ctx, net::Destination dest) {
    return mux->DialPacket(std::move(ctx), std::move(dest));
  };
}

}  // namespace

util::Result<std::shared_ptr<OutboundHandler>> buildOutbound(const OutboundConfig& o,
                                                             const BuildEnv& env) {
  if (auto r = checkOutbound(o, env.allowLocalServers); !r) return util::fail(r.error());
  const std::string& p = o.protocol;
  std::shared_ptr<net::StreamDialer> lower;
  if (o.via.empty()) {
    lower = env.systemDialer;
  } else {
    lower = std::make_shared<ChainDialer>(o.via, env.lookup);
  }
  if (p == "freedom" || p == "direct") {
    auto strategy = FreedomHandler::Strategy::kAsIs;
    std::string ds = lowerASCII(foldString(o.settings, "domainStrategy"));
    if (ds.empty()) {
      if (const Json* so = foldField(o.streamSettings, "sockopt"); so && so->is_object())
        ds = lowerASCII(foldString(*so, "domainStrategy"));
    }
    if (ds == "useip" || ds == "forceip") strategy = FreedomHandler::Strategy::kUseIP;
    if (ds == "useipv4" || ds == "forceipv4" || ds == "useipv4v6" || ds == "forceipv4v6")
      strategy = FreedomHandler::Strategy::kUseIPv4;
    if (ds == "useipv6" || ds == "forceipv6" || ds == "useipv6v4" || ds == "forceipv6v4")
      strategy = FreedomHandler::Strategy::kUseIPv6;
    std::optional<net::Destination> redirect;
    if (std::string r = foldString(o.settings, "redirect"); !r.empty()) {
      auto d = net::Destination::parse(r, net::Network::kTcp);
      if (!d) return util::fail(buildError(o, "freedom redirect is not host:port"));
      if (!env.allowLocalServers && isLocalAddress(d->address))
        return util::fail(buildError(o, "a freedom redirect to loopback or link-local is refused"));
      redirect = *d;
    }
    if (!o.via.empty()) {
      // Freedom through another outbound: its streams ride that outbound; UDP cannot.
      auto chain = std::make_shared<ChainDialer>(o.via, env.lookup);
      ProxyHandler::Parts parts;
      parts.tag = o.tag;
      parts.protocol = p;
      parts.stream = streamOf(chain);
      return std::shared_ptr<OutboundHandler>(std::make_shared<ProxyHandler>(std::move(parts)));
    }
    return std::shared_ptr<OutboundHandler>(std::make_shared<FreedomHandler>(
        o.tag, env.systemDialer, env.resolver, strategy, redirect));
  }
  if (p == "blackhole" || p == "block")
    return std::shared_ptr<OutboundHandler>(std::make_shared<BlackholeHandler>(o.tag));
  if (p == "dns" || p == "loopback")
    return std::shared_ptr<OutboundHandler>(std::make_shared<RefusingHandler>(o.tag, p));

  const Json& entry = *serverEntry(o);
  auto server = readServer(o, entry, env.allowLocalServers);
  if (!server) return util::fail(server.error());
  auto plan = readStreamSettings(o.streamSettings, server->dest.address.toString(), labelOf(o));
  if (!plan) return util::fail(plan.error());
  // The instance's TLS extras: its raw ClientHello (when the TLS layer took it) and PQ switch.
  if (env.tlsHello) plan->tlsOptions.hello = env.tlsHello;
  plan->tlsOptions.disablePQ = env.disablePQ;
  auto endpoint = makeStreamEndpoint(*plan, lower, server->dest, *env.clock);
  if (!endpoint) return util::fail(endpoint.error());
  const Json& user = firstUser(entry);

  ProxyHandler::Parts parts;
  parts.tag = o.tag;
  parts.protocol = p;
  parts.server = server->text;
  // UDP to the server itself (shadowsocks, socks relays) leaves through the system dialer; a
  // chained outbound carries only streams.
  const bool directUdp = o.via.empty() && plan->network == StreamNetwork::kTcp && !plan->tls;
  if (p == "vless") {
    auto id = proto::vless::parseUuid(foldString(user, "id"));
    if (!id) return util::fail(buildError(o, "the user id is not a UUID"));
    auto d = std::make_shared<proto::vless::VlessDialer>(
        *endpoint, proto::vless::VlessOptions{*id, server->text}, *env.clock);
    withMux(o, env, *server, d, parts);
  } else if (p == "vmess") {
    proto::vmess::VmessOptions vo;
    auto id = proto::vless::parseUuid(foldString(user, "id"));
    if (!id) return util::fail(buildError(o, "the user id is not a UUID"));
    vo.id = *id;
    auto sec = proto::vmess::parseSecurity(lowerASCII(foldString(user, "security")));
    if (!sec) return util::fail(buildError(o, sec.error().text()));
    vo.security = *sec;
    if (const Json* a = foldField(user, "alterId"); a && a->is_number()) vo.alterId = a->get<int>();
    vo.server = server->text;
    auto d = proto::vmess::VmessDialer::make(*endpoint, vo, *env.clock);
    if (!d) return util::fail(buildError(o, d.error().text()));
    withMux(o, env, *server, *d, parts);
  } else if (p == "trojan") {
    proto::trojan::ClientOptions to;
    to.password = foldString(entry, "password");
    if (to.password.empty()) to.password = foldString(user, "password");
    if (to.password.empty()) return util::fail(buildError(o, "no password"));
    to.server = server->text;
    auto d = proto::trojan::StreamDialer::make(*endpoint, *env.clock, to);
    if (!d) return util::fail(buildError(o, d.error().text()));
    auto l = proto::trojan::PacketListener::make(*endpoint, *env.clock, to);
    if (!l) return util::fail(buildError(o, l.error().text()));
    parts.stream = streamOf(*d);
    parts.packet = listenerOf(*l);
  } else if (p == "shadowsocks") {
    auto key =
        proto::shadowsocks::makeKey(foldString(entry, "method"), foldString(entry, "password"),
                                    proto::shadowsocks::CipherNames::kEngine);
    if (!key) return util::fail(buildError(o, "the cipher is not one this build speaks"));
    auto d = proto::shadowsocks::StreamDialer::make(*endpoint, *key, *env.clock);
    if (!d) return util::fail(buildError(o, d.error().text()));
    parts.stream = streamOf(*d);
    if (directUdp) {
      auto udpServer =
          net::Destination(server->dest.address, server->dest.port, net::Network::kUdp);
      auto pe = std::make_shared<net::PacketDialerEndpoint>(env.systemDialer, udpServer);
      auto l = proto::shadowsocks::PacketListener::make(pe, *key, *env.clock);
      if (!l) return util::fail(buildError(o, l.error().text()));
      parts.packet = listenerOf(*l);
    }
  } else if (p == "socks") {
    proto::socks5::ClientOptions so;
    so.server = server->text;
    std::string u = foldString(user, "user"), pw = foldString(user, "pass");
    if (!u.empty()) so.credentials = proto::socks5::Credentials{u, pw};
    if (auto r = proto::socks5::checkOptions(so); !r)
      return util::fail(buildError(o, r.error().text()));
    auto d = proto::socks5::StreamDialer::make(*endpoint, *env.clock, so);
    if (!d) return util::fail(buildError(o, d.error().text()));
    parts.stream = streamOf(*d);
    if (directUdp) {
      auto l = proto::socks5::PacketListener::make(*endpoint, env.systemDialer, *env.clock, so);
      if (!l) return util::fail(buildError(o, l.error().text()));
      parts.packet = listenerOf(*l);
    }
  } else if (p == "http") {
    proto::http_connect::ClientOptions ho;
    ho.server = server->text;
    std::string u = foldString(user, "user"), pw = foldString(user, "pass");
    if (!u.empty()) ho.auth = proto::http_connect::BasicAuth{u, pw};
    auto d = proto::http_connect::StreamDialer::make(*endpoint, *env.clock, ho);
    if (!d) return util::fail(buildError(o, d.error().text()));
    parts.stream = streamOf(*d);
  }
  return std::shared_ptr<OutboundHandler>(std::make_shared<ProxyHandler>(std::move(parts)));
}

}  // namespace engines::xray
