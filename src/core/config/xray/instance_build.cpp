#include "core/config/xray/instance_build.h"

#include <mutex>

#include "core/config/xray/ackloss_watch.h"
#include "core/config/xray/carrier_slot.h"
#include "core/config/xray/drains.h"
#include "core/config/xray/keys.h"
#include "engines/xray/config.h"
#include "engines/xray/system_dialer.h"

namespace config::xray {

namespace {

// One instance build at a time in the process: a build and the installing of what the live
// instance needs must never interleave.
std::mutex& buildLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

bool namesFile(const std::string& path) {
  std::string p = lowerASCII(trimSpace(path));
  return !p.empty() && p != "none";
}

// Load, refuse what the client does not allow, create and start.
util::Result<std::shared_ptr<engines::xray::Instance>> createLocked(const XrayBuildInputs& in,
                                                                    const std::string& json,
                                                                    const xrayLegPlan& plan) {
  auto loaded = engines::xray::loadConfig(json);
  if (!loaded) return util::fail(util::Error::wrap("parse xray config", loaded.error()));
  if (namesFile(loaded->log.access)) {
    return util::fail(
        "xray config names an access-log file: refused, this client keeps the access log off");
  }
  if (namesFile(loaded->log.error) && loaded->log.error != in.engineLogPath) {
    return util::fail(
        "xray config names an error-log file other than the client's own Debug log: refused");
  }
  // The engine's watch of a flow's uplink after the node ended its side, set for this build.
  engines::xray::InstanceOptions options = in.options;
  options.uplinkWatchAfterEnd = kXrayUplinkWatchAfterEnd;
  auto inst = in.engine->CreateInstance(json, options);
  if (!inst) return util::fail(util::Error::wrap("create xray instance", inst.error()));
  if (in.mode != XrayBuildMode::kParseOnly)
    xrayInstallCarrierHooks(**inst, in.options.env.clock, in.poolLog);
  // Each leg starts dialing fresh: nothing pooled from an earlier probe carries over.
  if (plan.engine) {
    for (const auto& leg : plan.legs) (*inst)->ReleaseTransportConnections(leg.tag);
  }
  if (auto started = (*inst)->Start(); !started) {
    (*inst)->Close();
    return util::fail(util::Error::wrap("start xray instance", started.error()));
  }
  return *inst;
}

}  // namespace

void xrayInstallCarrierHooks(engines::xray::Instance& inst, util::Clock* clock,
                             std::function<void(const std::string&)> poolLog) {
  xrayInstDrainsAttach(inst);
  auto slot = inst.systemDialer();
  auto dialer = std::dynamic_pointer_cast<engines::xray::ProtectedSystemDialer>(
      slot ? slot->current() : nullptr);
  if (!dialer) return;  // a dialer of the caller's own keeps its own hooks
  dialer->setController(xrayUplinkRxtControl);
  dialer->setPostDial(xrayCarrierPostDial);
  if (!clock) return;
  auto watch = std::make_shared<xrayAcklossWatch>(*clock, xrayAcklossSampleOf, poolLog, poolLog);
  slot->replace(std::make_shared<xrayAcklossDialer>(dialer, std::move(watch)));
}

std::string xrayReuseKey(const std::string& json, const xrayUTLSExtras& extras,
                         XrayPolicySwitches policy) {
  std::string key = "xray";
  key += '\0';
  key += json;
  key += '\0';
  key += "chraw=" + extras.clientHelloRaw;
  key += '\0';
  key += std::string("pq=") + (extras.disablePQ ? "false" : "true");
  key += '\0';
  key += std::string("awg=") + (policy.disableAWG ? "off" : "on");
  key += '\0';
  key += std::string("hy2=") + (policy.disableHysteria ? "off" : "on");
  return key;
}

util::Result<xrayBuild> xrayBuildInstance(const XrayBuildInputs& in) {
  if (!in.engine) return util::fail("create xray instance: no engine");
  xrayBuild out;
  out.pol = in.policy;

  // The engine's error log goes to the client's own log file, or nowhere.
  std::string json = in.json;
  if (auto read = xrayJSONReadValue(json); read && read->value.is_object()) {
    Json root = std::move(read->value);
    Json& log = root["log"];
    if (!log.is_object()) log = Json::object();
    Json wanted = in.engineLogPath.empty() ? Json("none") : Json(in.engineLogPath);
    if (log.value("error", Json()) != wanted) {
      log["error"] = std::move(wanted);
      json = xrayJSONEncode(root);
    }
    out.firstHop = xrayLegsFirstHop(root);
  }

  auto checker = xrayEngineChecker(*in.engine, in.options);
  auto built = xrayBuildPlanNotes(json, in.glue, in.policy, checker);
  if (built.error) return util::fail(util::Error::wrap("parse xray config", *built.error));
  out.plan = std::move(built.plan);
  out.planNotes = std::move(built.notes);
  json = std::move(built.json);

  util::Result<std::shared_ptr<engines::xray::Instance>> inst = util::fail("not built");
  {
    std::lock_guard lock(buildLock());
    inst = createLocked(in, json, out.plan);
    if (!inst) {
      // The engine refused the whole configuration: find the outbounds that cause it and try
      // once more without them.
      std::vector<std::string> usable;
      for (const auto& leg : out.plan.legs) {
        if (!leg.broken) usable.push_back(leg.tag);
      }
      auto iso = xrayIsolateByInstance(json, out.plan, checker);
      if (iso.changed) {
        for (const auto& tag : usable) {
          const xrayLeg* leg = out.plan.leg(tag);
          if (leg && leg->broken) {
            out.planNotes.push_back("leg " + xrayLegsShown(tag) +
                                    " did not build: " + leg->brokenWhy + " \u2014 blackholed");
          }
        }
        json = iso.json;
        inst = createLocked(in, json, out.plan);
      }
    }
  }
  if (!inst) return util::fail(inst.error());
  out.inst = *inst;
  out.json = json;

  out.hasDirect = out.inst->GetHandler("direct") != nullptr;
  if (auto read = xrayJSONReadValue(json); read && read->value.is_object()) {
    XrayOutboundIndex index(read->value);
    for (const Json* ob : index.ordered) {
      std::string tag = xrayOutboundTag(*ob);
      xrayObShape shape{xrayMuxTCP(*ob), xrayOutboundSharesCarrier(*ob)};
      out.muxed = out.muxed || shape.muxed;
      out.shared = out.shared || shape.shared;
      if (!tag.empty()) out.obShapes.emplace(tag, shape);
    }
  }
  for (const auto& leg : out.plan.legs) {
    if (leg.kind == "awg" && !leg.broken) out.shared = true;
  }
  return out;
}

}  // namespace config::xray
