// The URL the engine's observatories fetch to judge a leg: a plain-HTTP endpoint that answers 204
// with no body. Process-wide; tests point it at an address of their own.
#pragma once

#include <string>

namespace config::xray {

inline constexpr const char* kDefaultProbeURL = "http://www.gstatic.com/generate_204";

std::string xrayProbeURL();
void xraySetProbeURL(std::string url);

// The IPv4 resolver ("IP:PORT") the leg prober's UDP probes ask; empty: the built-in public one.
std::string xrayProbeDNS();
void xraySetProbeDNS(std::string ipPort);

// The leg prober's bulk download in place of the one on the service host; empty: that one. Used
// only while the policy turns bulk checks on.
std::string xrayBulkURL();
void xraySetBulkURL(std::string url);

}  // namespace config::xray
