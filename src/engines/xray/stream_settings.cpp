#include "engines/xray/stream_settings.h"

#include "core/config/xray/keys.h"
#include "engines/xray/errors.h"
#include "proto/h2/h2_transport.h"
#include "proto/tls/tls_endpoint.h"
#include "proto/websocket/websocket.h"

namespace engines::xray {

namespace {

using config::xray::lowerASCII;

util::Error settingError(const std::string& label, std::string text) {
  return engineError(ErrorKind::kConfig,
                     "xray-schema engine: outbound " + label + ": " + std::move(text));
}

bool nonEmpty(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  if (v->is_boolean()) return v->get<bool>();
  return true;
}

// A PEM certificate served inline: a string or a list of lines.
std::string inlinePem(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& line : v) {
      if (!line.is_string()) return {};
      out += line.get<std::string>();
      out += '\n';
    }
  }
  return out;
}

util::Result<void> readTls(const Json& tls, const std::string& serverHost, const std::string& label,
                           proto::tls::TlsOptions& out) {
  out.serverName = foldString(tls, "serverName");
  if (out.serverName.empty()) out.serverName = serverHost;
  if (const Json* alpn = foldField(tls, "alpn"); alpn && !alpn->is_null()) {
    auto list = config::xray::readStringList(*alpn);
    if (!list) return util::fail(settingError(label, "tlsSettings.alpn is not a list of strings"));
    out.alpn = *list;
  }
  out.fingerprint = lowerASCII(foldString(tls, "fingerprint"));
  if (const Json* ai = foldField(tls, "allowInsecure"); ai && ai->is_boolean())
    out.allowInsecure = ai->get<bool>();
  for (std::string_view key : {"echConfigList", "echServerKeys", "echSockopt", "echForceQuery"}) {
    if (nonEmpty(foldField(tls, key))) return util::fail(unsupportedFeature("ECH"));
  }
  if (nonEmpty(foldField(tls, "masterKeyLog"))) {
    return util::fail(settingError(
        label, "tlsSettings.masterKeyLog is refused: a served configuration may not name a file"));
  }
  if (const Json* certs = foldField(tls, "certificates"); certs && certs->is_array()) {
    for (const auto& c : *certs) {
      if (!c.is_object()) continue;
      if (nonEmpty(foldField(c, "certificateFile")) || nonEmpty(foldField(c, "keyFile"))) {
        return util::fail(settingError(label,
                                       "certificate and key files in tlsSettings are refused: a "
                                       "served configuration may not read local files"));
      }
      std::string usage = lowerASCII(foldString(c, "usage"));
      const Json* pem = foldField(c, "certificate");
      // A client verifies with inline roots; a certificate to present (usage "encipherment") has
      // no use here, since this client authenticates with the protocol's own credentials.
      if (pem && (usage == "verify" || usage.empty())) out.caPem += inlinePem(*pem);
    }
  }
  for (std::string_view key :
       {"pinnedPeerCertificateChainSha256", "pinnedPeerCertificatePublicKeySha256"}) {
    if (const Json* p = foldField(tls, key); p && !p->is_null()) {
      auto list = config::xray::readStringList(*p);
      if (!list)
        return util::fail(
            settingError(label, "tlsSettings." + std::string(key) + " is not a list"));
      (key == "pinnedPeerCertificateChainSha256" ? out.pinnedPeerCertificateChainSha256
                                                 : out.pinnedPeerCertificatePublicKeySha256) =
          *list;
    }
  }
  return {};
}

}  // namespace

util::Result<StreamPlan> readStreamSettings(const Json& ss, const std::string& serverHost,
                                            const std::string& label) {
  StreamPlan plan;
  std::string network = lowerASCII(config::xray::trimSpace(foldString(ss, "network")));
  if (network.empty() || network == "tcp" || network == "raw") {
    plan.network = StreamNetwork::kTcp;
  } else if (network == "ws" || network == "websocket") {
    plan.network = StreamNetwork::kWebsocket;
  } else if (network == "http" || network == "h2") {
    plan.network = StreamNetwork::kH2;
  } else if (network == "xhttp" || network == "splithttp") {
    return util::fail(unsupportedFeature("XHTTP"));
  } else if (network == "grpc" || network == "gun") {
    return util::fail(unsupportedFeature("gRPC"));
  } else if (network == "httpupgrade") {
    return util::fail(unsupportedFeature("httpupgrade"));
  } else if (network == "kcp" || network == "mkcp") {
    return util::fail(unsupportedFeature("mKCP"));
  } else if (network == "quic") {
    return util::fail(unsupportedFeature("QUIC"));
  } else if (network == "hysteria") {
    return util::fail(unsupportedFeature("hysteria"));
  } else if (network == "domainsocket" || network == "ds") {
    return util::fail(unsupportedFeature("domainsocket"));
  } else {
    return util::fail(unsupportedFeature("the stream network \"" + network.substr(0, 32) + "\""));
  }
  // Settings of transports that are not the chosen one are ignored, as the engine does; a served
  // domainsocket block is refused anyway: it names a local socket path.
  if (nonEmpty(foldField(ss, "dsSettings"))) return util::fail(unsupportedFeature("domainsocket"));
  if (nonEmpty(foldField(ss, "finalmask"))) return util::fail(unsupportedFeature("finalmask"));
  if (plan.network == StreamNetwork::kTcp) {
    for (std::string_view key : {"tcpSettings", "rawSettings"}) {
      const Json* t = foldField(ss, key);
      if (!t || !t->is_object()) continue;
      if (const Json* h = foldField(*t, "header"); h && h->is_object()) {
        std::string type = lowerASCII(foldString(*h, "type"));
        if (type == "http") return util::fail(unsupportedFeature("the TCP http header"));
        if (!type.empty() && type != "none")
          return util::fail(unsupportedFeature("the TCP header \"" + type.substr(0, 32) + "\""));
      }
    }
  }

  std::string security = lowerASCII(config::xray::trimSpace(foldString(ss, "security")));
  if (security == "reality") return util::fail(unsupportedFeature("REALITY"));
  if (security == "xtls") return util::fail(unsupportedFeature("XTLS"));
  if (security == "tls") {
    plan.tls = true;
    const Json* tls = foldField(ss, "tlsSettings");
    static const Json kEmpty = Json::object();
    if (auto r =
            readTls(tls && tls->is_object() ? *tls : kEmpty, serverHost, label, plan.tlsOptions);
        !r)
      return util::fail(r.error());
  } else if (!security.empty() && security != "none") {
    return util::fail(unsupportedFeature("the security \"" + security.substr(0, 32) + "\""));
  }

  if (plan.network == StreamNetwork::kWebsocket) {
    if (const Json* ws = foldField(ss, "wsSettings"); ws && ws->is_object()) {
      std::string path = foldString(*ws, "path");
      if (!path.empty()) plan.path = path[0] == '/' ? path : "/" + path;
      plan.host = foldString(*ws, "host");
      if (const Json* headers = foldField(*ws, "headers"); headers && headers->is_object()) {
        for (const auto& [k, v] : headers->items()) {
          if (!v.is_string()) continue;
          if (config::xray::equalFoldASCII(k, "host")) {
            if (plan.host.empty()) plan.host = v.get<std::string>();
            continue;
          }
          plan.headers.emplace_back(k, v.get<std::string>());
        }
      }
    }
  } else if (plan.network == StreamNetwork::kH2) {
    if (!plan.tls) return util::fail(unsupportedFeature("h2 without TLS"));
    if (const Json* h = foldField(ss, "httpSettings"); h && h->is_object()) {
      std::string path = foldString(*h, "path");
      if (!path.empty()) plan.path = path[0] == '/' ? path : "/" + path;
      if (const Json* hosts = foldField(*h, "host"); hosts && !hosts->is_null()) {
        auto list = config::xray::readStringList(*hosts);
        if (!list)
          return util::fail(settingError(label, "httpSettings.host is not a list of strings"));
        plan.h2Hosts = *list;
      }
    }
  }
  return plan;
}

util::Result<std::shared_ptr<net::StreamEndpoint>> makeStreamEndpoint(
    const StreamPlan& plan, std::shared_ptr<net::StreamDialer> lower, net::Destination server,
    util::Clock& clock) {
  std::string serverText = server.hostPort();
  std::shared_ptr<net::StreamEndpoint> ep =
      std::make_shared<net::StreamDialerEndpoint>(std::move(lower), server);
  if (plan.network == StreamNetwork::kH2) {
    proto::h2::H2Options o;
    o.path = plan.path;
    o.hosts = plan.h2Hosts;
    o.server = serverText;
    return std::shared_ptr<net::StreamEndpoint>(
        std::make_shared<proto::h2::H2Endpoint>(ep, plan.tlsOptions, o));
  }
  if (plan.tls) ep = std::make_shared<proto::tls::TlsEndpoint>(ep, plan.tlsOptions);
  if (plan.network == StreamNetwork::kWebsocket) {
    // TLS, when set, runs below with the served server name; the websocket's URL carries the Host.
    std::string host = plan.host;
    if (host.empty()) host = plan.tls ? plan.tlsOptions.serverName : server.address.toString();
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = "ws://" + host + ":" + std::to_string(server.port) + plan.path;
    proto::websocket::WebsocketOptions wo;
    wo.headers = plan.headers;
    auto ws = proto::websocket::newWebsocketStreamEndpointCloseSafe(url, ep, clock, wo);
    if (!ws) return util::fail(util::Error::wrap("xray-schema engine: websocket", ws.error()));
    return *ws;
  }
  return ep;
}

}  // namespace engines::xray
