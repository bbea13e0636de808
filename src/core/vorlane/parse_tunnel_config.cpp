#include "core/vorlane/parse_tunnel_config.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config/reconnect/parse_only.h"
#include "core/vorlane/client.h"

namespace vorlane {

using configyaml::ConfigNode;
using platerrors::MakePlatformError;

namespace {

std::mutex findersMu;
std::vector<FirstHopFinder>& finders() {
  static std::vector<FirstHopFinder> f;
  return f;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

InvokeMethodResult invalid(std::string message) {
  return {"", platerrors::NewPlatformError(platerrors::InvalidConfig, std::move(message))};
}

// The provider's refusal block, or nothing when the document carries none.
std::optional<InvokeMethodResult> refusal(const ConfigNode& doc) {
  const ConfigNode* block = doc.find("error");
  if (!block || block->isNone()) return std::nullopt;
  if (!block->isMap()) return invalid("failed to parse: the error block must be a map");
  auto text = [&](const char* key) -> std::optional<std::string> {
    const ConfigNode* v = block->find(key);
    if (!v || v->isNone()) return std::string();
    if (const auto* t = v->asText()) return *t;
    return std::nullopt;
  };
  auto message = text("message");
  auto details = text("details");
  if (!message || !details)
    return invalid("failed to parse: the error block's message and details must be text");
  const ConfigNode* code = block->find("code");
  if (code && code->asText() && *code->asText() == "required_leg_unavailable") {
    const ConfigNode* tag = block->find("tag");
    std::string tagText = tag && tag->asText() ? *tag->asText() : "";
    return InvokeMethodResult{"", MakePlatformError(platerrors::RequiredRouteUnavailable, *message,
                                                    {{"tag", tagText}, {"origin", "backend"}})};
  }
  std::map<std::string, nlohmann::json> d;
  if (!details->empty()) d["details"] = *details;
  return InvokeMethodResult{"",
                            MakePlatformError(platerrors::ProviderError, *message, std::move(d))};
}

}  // namespace

void registerFirstHopFinder(FirstHopFinder finder) {
  std::lock_guard lock(findersMu);
  finders().push_back(std::move(finder));
}

InvokeMethodResult ParseTunnelConfig(std::string_view providerConfigText) {
  auto text = trim(providerConfigText);
  auto doc = configyaml::ParseConfigYAML(text);
  if (!doc) return invalid("failed to parse: " + doc.error().text());

  ConfigNode normalized;
  if (doc->isText()) {
    normalized = ConfigNode::map({{"transport", *doc}});  // an access link as the whole text
  } else if (doc->isMap() || doc->isNone()) {
    if (!doc->find("transport") && !doc->find("error")) {
      normalized = ConfigNode::map({{"transport", doc->isNone() ? ConfigNode::map({}) : *doc}});
    } else {
      if (auto refused = refusal(*doc)) return *refused;
      normalized = *doc;
    }
  } else {
    return invalid("failed to parse: cannot decode " + doc->typeName() + " into a map");
  }
  std::string clientJson = configyaml::toJson(normalized);
  const ConfigNode transport = *normalized.find("transport");

  nlohmann::ordered_json out;
  out["client"] = clientJson;
  std::optional<FirstHopAnswer> found;
  if (transport.isMap()) {
    std::vector<FirstHopFinder> list;
    {
      std::lock_guard lock(findersMu);
      list = finders();
    }
    for (const auto& finder : list) {
      auto answer = finder(transport);
      if (answer && *answer && !(*answer)->firstHop.empty()) {
        found = **answer;
        break;
      }
    }
  }
  if (found) {
    out["firstHop"] = found->firstHop;
    if (!found->required.empty()) out["required"] = found->required;
  } else {
    ClientConfig cfg;
    cfg.DataDir = GetBackendConfig().DataDir();
    // Built only to be read: engine builds see the parse-only mark and start nothing lasting.
    config::reconnect::TaskIdentityScope identity(config::reconnect::newTaskIdentity());
    config::reconnect::SetParseOnly(true);
    struct ParseOnlyOff {
      ~ParseOnlyOff() { config::reconnect::SetParseOnly(false); }
    } parseOnlyOff;
    auto built = cfg.New("", clientJson);
    if (built.Error) return {"", built.Error};
    auto transport = built.Client->transport();
    const auto& sd = transport->sd.info;
    const auto& pl = transport->pl.info;
    out["firstHop"] = sd.firstHop == pl.firstHop ? sd.firstHop : "";
  }
  try {
    return {out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr};
  } catch (const std::exception& e) {
    return {"", platerrors::NewPlatformError(
                    platerrors::InternalError,
                    std::string("failed to serialize JSON response: ") + e.what())};
  }
}

}  // namespace vorlane
