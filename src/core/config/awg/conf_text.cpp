#include "core/config/awg/conf_text.h"

#include <map>

#include "core/config/awg/text.h"

namespace config::awg {

namespace {

// A line without its comment ('#' to the end), trimmed.
std::string_view contentOf(std::string_view line) {
  std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  return awgTrim(line);
}

bool isSection(std::string_view s) {
  return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

void appendList(Json& obj, const std::string& key, std::string_view value) {
  Json& list = obj[key];
  if (!list.is_array()) list = Json::array();
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view part = awgTrim(value.substr(0, comma));
    if (!part.empty()) list.push_back(std::string(part));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Lower-case spelling → the form's key, for the scalar keys of each section.
const std::map<std::string, std::string>& interfaceKeys() {
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> m;
    for (const auto& k : awgTopLevelKeys()) {
      if (k.find('_') != std::string::npos || k == "uapi" || k == "peers") continue;
      m[awgLower(k)] = k;
    }
    return m;
  }();
  return keys;
}

const std::map<std::string, std::string>& peerKeys() {
  static const std::map<std::string, std::string> keys = {
      {"publickey", "publicKey"},
      {"presharedkey", "presharedKey"},
      {"endpoint", "endpoint"},
      {"allowedips", "allowedIps"},
      {"persistentkeepalive", "persistentKeepalive"},
  };
  return keys;
}

}  // namespace

bool awgLooksLikeConfText(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = contentOf(text.substr(0, nl));
    if (!line.empty() && line.front() != ';') {
      std::string lower = awgLower(line);
      return lower == "[interface]" || lower == "[peer]";
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

util::Result<Json> awgConfTextToJSON(std::string_view text) {
  Json out = Json::object();
  Json peers = Json::array();
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::size_t nl = text.find('\n');
    std::string_view line = contentOf(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (isSection(line)) {
      std::string name = awgLower(awgTrim(line.substr(1, line.size() - 2)));
      if (name == "interface") {
        section = Section::kInterface;
      } else if (name == "peer") {
        section = Section::kPeer;
        peers.push_back(Json::object());
      } else {
        return util::fail("line " + std::to_string(lineNo) +
                          ": unknown section (only [Interface] and [Peer])");
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return util::fail("line " + std::to_string(lineNo) + " is not a \"Key = Value\" line");
    }
    std::string key(awgTrim(line.substr(0, eq)));
    std::string_view value = awgTrim(line.substr(eq + 1));
    if (key.empty()) return util::fail("line " + std::to_string(lineNo) + " has no key");
    std::string lower = awgLower(key);
    if (section == Section::kNone) {
      return util::fail("line " + std::to_string(lineNo) + ": a key before [Interface] or [Peer]");
    }
    Json& target = section == Section::kInterface ? out : peers.back();
    const auto& table = section == Section::kInterface ? interfaceKeys() : peerKeys();
    auto known = table.find(lower);
    if (known == table.end()) {
      // wg-quick's own keys (ListenPort, Table, PostUp, ...) are host commands this client never
      // runs; kept under their spelling so the unknown-key report lists them.
      target[key] = std::string(value);
    } else if (known->second == "address" || known->second == "dns" ||
               known->second == "allowedIps") {
      appendList(target, known->second, value);
    } else {
      target[known->second] = std::string(value);
    }
  }
  if (!peers.empty()) out["peers"] = std::move(peers);
  return out;
}

}  // namespace config::awg
