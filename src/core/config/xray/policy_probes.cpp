// Policy levels, probe constraints and the observatory the engine needs for balancers.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <string>

#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"
#include "core/config/xray/probe_url.h"

namespace config::xray {

namespace {

std::mutex gProbeMu;
std::string& probeURLSlot() {
  static std::string url = kDefaultProbeURL;
  return url;
}

std::optional<std::uint64_t> decimalKey(std::string_view k) {
  if (k.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), v);
  if (ec != std::errc() || end != k.data() + k.size()) return std::nullopt;
  return v;
}

void noteLevel(const Json& obj, const char* key, std::set<std::uint64_t>& levels) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (auto v = wholeNumberIn(*it, 0, 4294967295.0)) levels.insert(static_cast<std::uint64_t>(*v));
}

}  // namespace

std::string xrayProbeURL() {
  std::lock_guard lock(gProbeMu);
  return probeURLSlot();
}

void xraySetProbeURL(std::string url) {
  std::lock_guard lock(gProbeMu);
  probeURLSlot() = std::move(url);
}

namespace {
std::string& probeDNSSlot() {
  static std::string dns;
  return dns;
}
}  // namespace

std::string xrayProbeDNS() {
  std::lock_guard lock(gProbeMu);
  return probeDNSSlot();
}

void xraySetProbeDNS(std::string ipPort) {
  std::lock_guard lock(gProbeMu);
  probeDNSSlot() = std::move(ipPort);
}

namespace {
std::string& bulkURLSlot() {
  static std::string url;
  return url;
}
}  // namespace

std::string xrayBulkURL() {
  std::lock_guard lock(gProbeMu);
  return bulkURLSlot();
}

void xraySetBulkURL(std::string url) {
  std::lock_guard lock(gProbeMu);
  bulkURLSlot() = std::move(url);
}

void xrayNormalizePolicy(Json& root) {
  Json& policy = objectAt(root, "policy");
  Json& levels = objectAt(policy, "levels");
  std::set<std::uint64_t> wanted{0};
  if (auto obs = root.find("outbounds"); obs != root.end() && obs->is_array()) {
    for (const auto& ob : *obs) {
      if (!ob.is_object()) continue;
      auto settings = ob.find("settings");
      if (settings == ob.end() || !settings->is_object()) continue;
      noteLevel(*settings, "level", wanted);
      noteLevel(*settings, "userLevel", wanted);
      for (const char* list : {"vnext", "servers"}) {
        auto servers = settings->find(list);
        if (servers == settings->end() || !servers->is_array()) continue;
        for (const auto& server : *servers) {
          if (!server.is_object()) continue;
          noteLevel(server, "level", wanted);
          auto users = server.find("users");
          if (users == server.end() || !users->is_array()) continue;
          for (const auto& user : *users) {
            if (user.is_object()) noteLevel(user, "level", wanted);
          }
        }
      }
    }
  }
  std::set<std::uint64_t> present;
  for (const auto& [k, v] : levels.items()) {
    if (auto d = decimalKey(k)) present.insert(*d);
  }
  for (auto level : wanted) {
    if (!present.count(level)) levels[std::to_string(level)] = Json::object();
  }
  static const std::pair<const char*, double> kDefaults[] = {{"handshake", 60},
                                                             {"connIdle", 300},
                                                             {"uplinkOnly", 300},
                                                             {"downlinkOnly", 300},
                                                             {"bufferSize", 512}};
  for (auto& [k, level] : levels.items()) {
    if (!level.is_object()) level = Json::object();
    for (const auto& [key, value] : kDefaults) {
      auto it = level.find(key);
      if (it == level.end() || it->is_null()) level[key] = value;
    }
  }
}

Notes xrayConstrainProbes(Json& root) {
  Notes notes;
  const std::string url = xrayProbeURL();
  if (auto burst = root.find("burstObservatory"); burst != root.end() && burst->is_object()) {
    Json& ping = objectAt(*burst, "pingConfig");
    if (ping.contains("connectivity")) {
      ping.erase("connectivity");
      notes.push_back(
          "removed burstObservatory.pingConfig.connectivity: that probe is built with "
          "newDirectPingClient (no Transport), so it would leave the tunnel from the user's real "
          "IP");
    }
    if (auto d = ping.find("destination"); d != ping.end() && d->is_string()) {
      const std::string& old = d->get_ref<const std::string&>();
      if (!old.empty() && old != url) {
        notes.push_back("replaced burstObservatory.pingConfig.destination (" + xraySafeText(old) +
                        ") with " + url);
      }
    }
    ping["destination"] = url;
    std::string interval = "90s";
    if (auto s = ping.find("sampling"); s != ping.end() && s->is_number()) {
      double v = s->get<double>();
      if (v == 1)
        interval = "180s";
      else if (v == 2)
        interval = "135s";
    }
    ping["interval"] = interval;
    ping["timeout"] = "5s";
  }
  if (auto obs = root.find("observatory"); obs != root.end() && obs->is_object()) {
    if (auto p = obs->find("probeURL"); p != obs->end() && p->is_string()) {
      const std::string& old = p->get_ref<const std::string&>();
      if (!old.empty() && old != url) {
        notes.push_back("replaced observatory.probeURL (" + xraySafeText(old) + ") with " + url +
                        ": a served config may not choose what this client fetches on a timer");
      }
    }
    (*obs)["probeURL"] = url;
    (*obs)["probeInterval"] = "90s";
  }
  return notes;
}

bool xrayEnsureObservatory(Json& root, Notes& notes) {
  auto routing = root.find("routing");
  if (routing == root.end() || !routing->is_object()) return false;
  auto bals = routing->find("balancers");
  if (bals == routing->end() || !bals->is_array() || bals->empty()) return false;
  if (root.contains("observatory") || root.contains("burstObservatory")) return false;
  std::vector<std::string> subjects;
  auto add = [&](const Json& v) {
    if (!v.is_string()) return;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || std::find(subjects.begin(), subjects.end(), s) != subjects.end()) return;
    subjects.push_back(s);
  };
  for (const auto& b : *bals) {
    if (!b.is_object()) continue;
    auto sel = b.find("selector");
    if (sel == b.end()) continue;
    if (sel->is_array()) {
      for (const auto& e : *sel) add(e);
    } else {
      add(*sel);
    }
  }
  if (subjects.empty()) return false;
  const std::string url = xrayProbeURL();
  Json obs = Json::object();
  obs["subjectSelector"] = subjects;
  obs["probeURL"] = url;
  obs["probeInterval"] = "90s";
  obs["enableConcurrency"] = true;
  root["observatory"] = std::move(obs);
  std::string list = "[";
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    list += (i ? " " : "") + xraySafeText(subjects[i]);
  }
  list += "]";
  notes.push_back("added the observatory the " + std::to_string(bals->size()) +
                  " balancer(s) require (subjects " + list + ", " + url +
                  " every 90s) \u2014 Xray refuses to start a balancer without one");
  return true;
}

}  // namespace config::xray
