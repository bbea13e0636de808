/*
 * Copies the app's split-tunnel object into the shared defaults and tells by a signature whether
 * the settings changed. All lists are read before anything is written, so a bad list throws with
 * the defaults untouched.
 */
#include "host/split_store.h"

#include <stdexcept>

namespace host {

namespace {

std::vector<std::string> textList(const nlohmann::json& v) {
  if (!v.is_array()) throw std::invalid_argument("split list is not an array");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw std::invalid_argument("split list entry is not text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
  return s;
}

}  // namespace

bool fkPersistSplitTunnel(platform::UserDefaults& shared, const nlohmann::json& object) {
  if (!object.is_object()) return false;
  // A missing or non-boolean value falls back to the stored one, or to false when none is stored.
  bool combine = object.contains("combineServer") && object["combineServer"].is_boolean()
                     ? object["combineServer"].get<bool>()
                     : shared.boolean("splitTunnel.combineServer").value_or(false);
  std::string mode = object.contains("mode") && object["mode"].is_string()
                         ? object["mode"].get<std::string>()
                         : "off";
  std::vector<std::string> server, user;
  if (object.contains("serverIps")) server = textList(object["serverIps"]);
  if (object.contains("userIps")) user = textList(object["userIps"]);
  // Mode "manual" with servers a and b, user entry c and combine on gives "manual|a,b|c|+server".
  // Order counts, so a reordered list is a change.
  std::string sig = mode + "|" + joined(server) + "|" + joined(user) + "|" +
                    (combine && mode == "manual" ? "+server" : "");
  if (object.contains("mode") && object["mode"].is_string()) shared.set("splitTunnel.mode", mode);
  if (object.contains("serverIps")) shared.set("splitTunnel.serverIps", server);
  if (object.contains("userIps")) shared.set("splitTunnel.userIps", user);
  if (object.contains("combineServer")) shared.set("splitTunnel.combineServer", combine);
  if (object.contains("lastFetch")) shared.set("splitTunnel.lastFetch", object["lastFetch"]);
  // Sending the same object twice returns true at most the first time. lastFetch is not in the
  // signature, so a new fetch time alone is no change.
  if (shared.string("splitTunnel.appliedSig").value_or("") != sig) {
    shared.set("splitTunnel.appliedSig", sig);
    return true;
  }
  return false;
}

}  // namespace host
