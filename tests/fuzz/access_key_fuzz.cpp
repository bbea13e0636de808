// Access keys and transport documents come from users and services: the access-key parsers (SIP002,
// the older all-base64 form, the legacy server map) and the transport grammar above them must turn
// any text into a configuration or a clean error, and no error may repeat the key it was given.
//
// The input is used twice: as an access-key text, and as a YAML document for the map forms and the
// whole transport grammar (building dialers connects nothing).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/provider.h"
#include "core/config/shadowsocks_config.h"
#include "core/configyaml/config_node.h"

namespace {

// Error texts never carry the key: a key long enough to hold a password must not show up in one.
void checkNoEcho(std::string_view input, const util::Error& e) {
  if (input.size() >= 16 && input.find('@') != std::string_view::npos &&
      e.text().find(input) != std::string::npos)
    std::abort();
}

// `requireHost`: the form checks the host itself (the legacy form leaves an empty one to the
// endpoint's own check).
void checkParsed(std::string_view input, const util::Result<config::ShadowsocksConfig>& r,
                 bool requireHost) {
  if (!r) {
    checkNoEcho(input, r.error());
    return;
  }
  const std::string* endpoint = r->endpoint.asText();
  if (endpoint == nullptr || (requireHost && endpoint->empty())) std::abort();
}

const config::TransportProvider& provider() {
  static const auto p = config::NewSystemTransportProvider();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto sip = config::parseShadowsocksSIP002URL(in);
  checkParsed(in, sip, true);
  checkParsed(in, config::parseShadowsocksLegacyBase64URL(in), false);
  auto any = config::parseShadowsocksConfig(configyaml::ConfigNode::text(std::string(in)));
  checkParsed(in, any, false);
  // SIP002 is tried first and wins whenever it parses.
  if (sip && (!any || any->cipher != sip->cipher || any->secret != sip->secret ||
              *any->endpoint.asText() != *sip->endpoint.asText() || any->prefix != sip->prefix))
    std::abort();

  auto doc = configyaml::ParseConfigYAML(in);
  if (!doc) return 0;
  auto fromDoc = config::parseShadowsocksConfig(*doc);
  if (!fromDoc) checkNoEcho(in, fromDoc.error());
  auto pair = provider().Parse(util::Context::background(), *doc);
  if (pair) {
    if (!(*pair)->streamDialer.impl || !(*pair)->packetListener.impl) std::abort();
  } else {
    checkNoEcho(in, pair.error());
  }
  return 0;
}
