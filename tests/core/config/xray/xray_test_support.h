// Helpers for the xray normalization tests: run a step or the pipeline on JSON text and get the
// exact bytes and notes back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/xray/guards.h"
#include "core/config/xray/json.h"
#include "core/config/xray/normalize.h"

namespace config::xray::testing {

struct StepOut {
  std::string json;
  std::vector<std::string> notes;
};

inline Json parseJSON(std::string_view text) {
  auto r = xrayJSONReadValue(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? r->value : Json();
}

template <typename Step>
StepOut runStep(Step step, std::string_view in) {
  Json root = parseJSON(in);
  StepOut out;
  out.notes = step(root);
  out.json = xrayJSONEncode(root);
  return out;
}

struct PipelineOut {
  std::string json;
  std::vector<std::string> notes;
  std::string error;
};

inline PipelineOut normalize(std::string_view in) {
  auto r = xrayNormalizeJSONWith(in, "", "", "", {}, "");
  return {r.json, r.notes, r.error ? r.error->text() : std::string()};
}

// What the pipeline always adds to a configuration without log or policy blocks.
inline constexpr const char* kLogBlock =
    R"("log":{"access":"none","dnsLog":false,"error":"none","loglevel":"warning"})";
inline constexpr const char* kLevel0 =
    R"({"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300})";

}  // namespace config::xray::testing
