// The selector's published form and its small read-only interface calls.
#include <algorithm>
#include <cmath>

#include "core/config/legsel/sel_record.h"

namespace config::legsel {

using namespace std::chrono_literals;

// --- snapshot ------------------------------------------------------------------------------------

std::string xrayLegSel::pickMode() const {
  std::string mode = !pol.legProbe.empty() ? pol.legProbe : plan->meta.Probe;
  if (mode.empty()) mode = "rank";
  return mode == "rank" ? "glue/rank" : "glue/lazy";
}

legSelSnapshot xrayLegSel::snapshot() {
  std::lock_guard lk(opMu);
  return snapshotLocked();
}

legSelSnapshot xrayLegSel::snapshotLocked() {
  legSelSnapshot s;
  s.Mode = pickMode();
  s.Phase = phase;
  s.ActiveTCP = active;
  auto realPin = [&](const config::xray::xrayLegBalancer& b) -> std::string {
    auto it = pins.find(b.tag);
    if (it == pins.end() || it->second.empty() || it->second == kSelHole) return {};
    return legs.count(it->second) != 0 ? it->second : std::string();
  };
  for (const auto& b : bals) {
    if (b.udp && !b.tcp && !realPin(b).empty()) {
      s.ActiveUDP = realPin(b);
      break;
    }
  }
  if (s.ActiveUDP.empty()) {
    for (const auto& b : bals) {
      if (b.udp && b.tcp && !realPin(b).empty()) {
        s.ActiveUDP = realPin(b);
        break;
      }
    }
  }
  s.RaceMs = raceMs;
  s.Touched = static_cast<int>(touched.size());
  s.Mismatch = mismatch;
  s.Required = required;
  s.ReqDown = phase == "requiredDown";
  s.Offline = noRoute || (lastNow != TimePoint{} && lastNow < offlineUntil);
  for (const auto& dl : plan->meta.Dropped) s.Dropped.push_back({dl.tag, dl.why});
  s.Switches = switches;
  s.UDPBlocked = pol.blockUDP;
  s.RaceWhy = race ? race->reason : std::string();
  for (const auto& t : served) {
    const selLeg& l = legs.at(t);
    legSnapLeg o;
    o.Tag = t;
    o.Kind = l.x.kind;
    o.St = l.st;
    o.Addr = l.x.addr;
    auto whole = [](double ms) -> std::int64_t {
      if (ms <= 0) return 0;
      return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(ms)));
    };
    o.RttMs = whole(l.scoreMs);
    o.UdpMs = whole(l.udpMs);
    if (l.st == "dead" || l.st == "broken") {
      o.Why = l.cause;
      if (l.cause != "memory") o.Err = l.why;
    }
    if (l.st == "dead") s.Dead.push_back(t + ":" + l.cause);
    if (!race) {
      o.Asked = l.lastProbe != TimePoint{};
    } else if (race->wasStarted(t)) {
      o.Race = race->winner == t ? "won" : l.raceHard ? "refused" : l.raceSilent ? "silent" : "cut";
      o.Asked = race->over && l.lastProbe > race->t0 + std::chrono::milliseconds(raceMs) + 1ms;
    } else if (std::find(race->queue.begin(), race->queue.end(), t) != race->queue.end()) {
      o.Race = "spare";
      o.Asked = l.lastProbe != TimePoint{} && l.lastProbe >= race->t0;
    } else {
      o.Asked = l.lastProbe != TimePoint{} && l.lastProbe >= race->t0;
    }
    s.Legs.push_back(std::move(o));
  }
  return s;
}

legSelSnapshot xrayLegSel::pinsSnapshot() {
  legSelSnapshot s = snapshotLocked();
  if (routeOwed && !stageOpen) {
    s.Report = true;
    s.Decision = routeDec.why;
    s.DecisionNote = routeDec.note;
    s.DecisionMs = routeDec.ms;
    s.DecisionRace = routeDec.race;
    routeOwed = false;
    routeDec = {};
  }
  return s;
}

// --- small interface calls -----------------------------------------------------------------------

std::string xrayLegSel::activeTCP() {
  std::lock_guard lk(opMu);
  return active;
}

bool xrayLegSel::blocked() {
  std::lock_guard lk(opMu);
  return !closed && (phase == "noLeg" || phase == "requiredDown");
}

bool xrayLegSel::isClosed() {
  std::lock_guard lk(opMu);
  return closed;
}

bool xrayLegSel::reRaceWasCut() {
  std::lock_guard lk(opMu);
  return reRaceCutLast;
}

bool xrayLegSel::requiredDown() {
  std::lock_guard lk(opMu);
  return !closed && phase == "requiredDown";
}

std::vector<std::string> xrayLegSel::requiredTags() {
  std::lock_guard lk(opMu);
  return required;
}

std::int64_t xrayLegSel::badRTT(const std::string& tag) {
  std::lock_guard lk(opMu);
  const selLeg* l = legOf(tag.empty() ? active : tag);
  double ref = 0;
  if (l != nullptr) ref = l->degRefMs > 0 ? l->degRefMs : l->scoreMs;
  return std::max<std::int64_t>(900, static_cast<std::int64_t>(3 * ref));
}

}  // namespace config::legsel
