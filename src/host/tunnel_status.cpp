#include "host/tunnel_status.h"

#include <sstream>

#include "host/host_log_setup.h"
#include "net/stream.h"

namespace host {

namespace {

bool isIdentifier(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

template <typename T>
void take(const nlohmann::json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else {
    if (it->is_number_unsigned()) out = it->template get<T>();
  }
}

}  // namespace

nlohmann::ordered_json TunnelStatus::toJson() const {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["transport"] = {{"form", transportForm}, {"route", route}, {"firstHop", firstHop}};
  j["traffic"] = {{"up", bytesUp},
                  {"down", bytesDown},
                  {"failedTunWrites", failedTunWrites},
                  {"ipv6Refused", ipv6Refused}};
  j["udp"] = {{"supported", udpSupported}, {"verdict", udpVerdict}};
  j["lastError"] = lastError ? nlohmann::ordered_json(*lastError) : nlohmann::ordered_json();
  return j;
}

std::string TunnelStatus::toText() const {
  std::ostringstream o;
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  o << "state: " << state << "\n";
  o << "transport: " << orDash(transportForm) << ", route " << orDash(route) << ", first hop "
    << orDash(firstHop) << "\n";
  o << "traffic: up " << bytesUp << " bytes, down " << bytesDown << " bytes";
  if (failedTunWrites) o << ", " << failedTunWrites << " packets not written to the TUN";
  if (ipv6Refused) o << ", " << ipv6Refused << " IPv6 packets refused";
  o << "\n";
  o << "udp: " << (udpSupported ? "on" : "off") << " (verdict " << orDash(udpVerdict) << ")\n";
  o << "last error: ";
  if (!lastError) {
    o << "none\n";
  } else if (lastError->is_object() && lastError->contains("errorCode")) {
    const auto& e = *lastError;
    o << (e["errorCode"].is_string() ? e["errorCode"].get<std::string>() : std::string("?"));
    if (e.contains("errorJson") && e["errorJson"].is_string()) {
      o << " " << e["errorJson"].get<std::string>();
    }
    o << "\n";
  } else {
    o << lastError->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return o.str();
}

TunnelStatus tunnelStatusFromJson(const nlohmann::json& doc) {
  TunnelStatus s;
  if (!doc.is_object()) return s;
  take(doc, "state", s.state);
  if (auto t = doc.find("transport"); t != doc.end() && t->is_object()) {
    take(*t, "form", s.transportForm);
    take(*t, "route", s.route);
    take(*t, "firstHop", s.firstHop);
  }
  if (auto t = doc.find("traffic"); t != doc.end() && t->is_object()) {
    take(*t, "up", s.bytesUp);
    take(*t, "down", s.bytesDown);
    take(*t, "failedTunWrites", s.failedTunWrites);
    take(*t, "ipv6Refused", s.ipv6Refused);
  }
  if (auto u = doc.find("udp"); u != doc.end() && u->is_object()) {
    take(*u, "supported", s.udpSupported);
    take(*u, "verdict", s.udpVerdict);
  }
  if (auto e = doc.find("lastError"); e != doc.end() && !e->is_null()) s.lastError = *e;
  return s;
}

std::string transportFormOf(const std::string& clientConfigText) {
  auto doc = nlohmann::json::parse(clientConfigText, nullptr, false);
  if (doc.is_discarded()) return "text";
  const nlohmann::json* t = &doc;
  if (doc.is_object() && doc.contains("transport")) t = &doc["transport"];
  nlohmann::json inner;
  if (t->is_string()) {
    const auto& text = t->get_ref<const std::string&>();
    auto colon = text.find("://");
    if (colon != std::string::npos && isIdentifier(text.substr(0, colon))) {
      return text.substr(0, colon);
    }
    // JSON text of a map: its "$type"; YAML or anything else stays plain text.
    inner = nlohmann::json::parse(text, nullptr, false);
    if (inner.is_discarded() || !inner.is_object()) return "text";
    t = &inner;
  }
  if (t->is_object()) {
    auto it = t->find("$type");
    if (it != t->end() && it->is_string() && isIdentifier(it->get<std::string>())) {
      return it->get<std::string>();
    }
    return "map";
  }
  return "text";
}

std::string redactFirstHop(const std::string& firstHop) {
  if (firstHop.empty()) return {};
  auto hp = net::splitHostPort(firstHop);
  if (!hp) return "[server]";
  return "[server]:" + std::to_string(hp->second);
}

std::optional<nlohmann::json> lastErrorRecord(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  // The record keeps the error's words for the app; shown here, they pass the log's redaction.
  auto doc = nlohmann::json::parse(*stored, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return nlohmann::json{{"record", redactedForOutput(*stored)}};
  }
  for (auto& [key, value] : doc.items()) {
    if (value.is_string()) value = redactedForOutput(value.get<std::string>());
  }
  return doc;
}

std::string udpVerdictWord(const std::string& value) {
  auto colon = value.rfind(':');
  auto word = colon == std::string::npos ? value : value.substr(colon + 1);
  if (word == "supported" || word == "unsupported" || word == "pending") return word;
  return {};
}

}  // namespace host
