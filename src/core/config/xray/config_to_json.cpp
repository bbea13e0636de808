// Reading the configuration out of a transport map.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/config/xray/keys.h"
#include "core/config/xray/normalize.h"

namespace config::xray {

namespace {

// Read size of the comment filter. Its state survives from one chunk to the next, so a comment or
// string may cross a boundary.
constexpr std::size_t kChunk = 4096;

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Text of a scalar node: strings as they are, numbers in decimal, booleans as true/false.
std::string scalarText(const configyaml::ConfigNode& n) {
  if (const auto* s = n.asText()) return *s;
  if (const auto* i = n.asInt()) return std::to_string(*i);
  if (const auto* d = n.asFloat()) {
    // Whole values print without a fraction or exponent, so 3.0 gives "3". Below 1e15 a double
    // holds whole numbers exactly and the cast to long long cannot overflow; other values go
    // through %g, which keeps six significant digits.
    if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 1e15) {
      return std::to_string(static_cast<long long>(*d));
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
  }
  if (const auto* b = n.asBool()) return *b ? "true" : "false";
  // Lists, maps and nulls have no scalar text and give an empty string.
  return {};
}

}  // namespace

// Looks a field up by exact name first, then by folded name. Among several keys that fold alike
// the smallest in byte order wins, so the result does not depend on the map's order. The pointer
// refers into map and lives no longer than it does; null means no match or not a map.
const configyaml::ConfigNode* xrayMapField(const configyaml::ConfigNode& map,
                                           std::string_view name) {
  const auto* m = map.asMap();
  if (!m) return nullptr;
  if (const auto* exact = map.find(name)) return exact;
  std::string fold = xrayJSONFoldKey(name);
  const configyaml::ConfigNode* best = nullptr;
  std::string bestKey;
  for (const auto& [k, v] : *m) {
    if (xrayJSONFoldKey(k) == fold && (!best || k < bestKey)) {
      best = &v;
      bestKey = k;
    }
  }
  return best;
}

util::Result<std::string> xrayStripJSONComments(const XrayChunkReader& read) {
  enum class St { kCode, kString, kEscape, kSlash, kLine, kBlock, kBlockStar };
  St st = St::kCode;
  std::string out;
  char buf[kChunk];
  bool eof = false;
  while (!eof) {
    std::size_t n = read(buf, sizeof buf, eof);
    // A reader that returns nothing without signalling the end would keep this loop running
    // forever.
    if (n == 0 && !eof) return util::fail("comment filter made no progress");
    n = std::min(n, sizeof buf);
    if (out.size() + n > kMaxConfigBytes) {
      return util::fail("xray config exceeds " + std::to_string(kMaxConfigBytes) + " bytes");
    }
    for (std::size_t i = 0; i < n; ++i) {
      char c = buf[i];
      switch (st) {
        case St::kCode:
          if (c == '"') {
            st = St::kString;
            out += c;
          } else if (c == '/') {
            st = St::kSlash;
          } else if (c == '#') {
            st = St::kLine;
          } else {
            out += c;
          }
          break;
        case St::kString:
          out += c;
          if (c == '\\')
            st = St::kEscape;
          else if (c == '"')
            st = St::kCode;
          break;
        // The character after a backslash is copied without being examined, so an escaped quote
        // does not end the string.
        case St::kEscape:
          out += c;
          st = St::kString;
          break;
        case St::kSlash:
          if (c == '/') {
            st = St::kLine;
          } else if (c == '*') {
            st = St::kBlock;
          } else {
            out += '/';  // a lone slash is not a comment
            // The character after a lone slash must be read again as code, since it may open a
            // string. When i is 0 the decrement wraps around, and the loop's increment brings it
            // back to 0.
            --i;
            st = St::kCode;
          }
          break;
        case St::kLine:
          // The newline is kept, so the text on either side of a line comment stays on separate
          // lines.
          if (c == '\n') {
            out += c;
            st = St::kCode;
          }
          break;
        case St::kBlock:
          if (c == '*') st = St::kBlockStar;
          break;
        case St::kBlockStar:
          if (c == '/')
            st = St::kCode;
          else if (c != '*')
            st = St::kBlock;
          break;
      }
    }
  }
  // A slash as the very last character was held back waiting for its successor.
  if (st == St::kSlash) out += '/';
  return out;
}

util::Result<std::string> xrayStripJSONComments(std::string_view text) {
  std::size_t pos = 0;
  return xrayStripJSONComments([&](char* buf, std::size_t cap, bool& eof) {
    std::size_t n = std::min(cap, text.size() - pos);
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    // Set in the same call that delivers the last bytes. For empty text the first call returns 0
    // with eof already true, which the filter accepts as a normal end.
    eof = pos >= text.size();
    return n;
  });
}

// Uses the "config" text when it has content, as JSON with comments or as YAML, and otherwise
// collects the known sections from the transport map itself. A config that is absent, blank or not
// text leads to the second path.
util::Result<std::string> xrayConfigToJSON(const configyaml::ConfigNode& transport) {
  const configyaml::ConfigNode* config = transport.find("config");
  const std::string* text = config ? config->asText() : nullptr;
  if (text) {
    if (text->size() > kMaxConfigBytes) {
      return util::fail("xray config of " + std::to_string(text->size()) +
                        " bytes exceeds the limit of " + std::to_string(kMaxConfigBytes));
    }
    std::string_view trimmed = trimSpace(*text);
    if (!trimmed.empty()) {
      if (startsWith(trimmed, "{") || startsWith(trimmed, "//") || startsWith(trimmed, "/*") ||
          startsWith(trimmed, "#")) {
        auto filtered = xrayStripJSONComments(trimmed);
        // A leading comment fits both formats, so what remains after filtering decides: "# note"
        // followed by "{" is JSON, while "# note" followed by "log:" goes to the YAML parser with
        // its original text.
        if (filtered && startsWith(trimSpace(*filtered), "{")) return std::move(*filtered);
        // A filter failure is final only for text that clearly starts as JSON; otherwise YAML
        // still gets its try.
        if (!filtered && startsWith(trimmed, "{")) {
          return util::fail(util::Error::wrap("read xray JSON", filtered.error()));
        }
      }
      auto doc = configyaml::ParseConfigYAML(trimmed);
      if (!doc) return util::fail(util::Error::wrap("parse xray YAML string", doc.error()));
      return configyaml::toJson(*doc);
    }
  }
  configyaml::ConfigNode::Map picked;
  for (const char* key :
       {"log", "dns", "routing", "policy", "outbounds", "observatory", "burstObservatory"}) {
    if (const auto* v = transport.find(key)) picked.emplace_back(key, *v);
  }
  return configyaml::toJson(configyaml::ConfigNode::map(std::move(picked)));
}

// Reads the leg options that sit beside the configuration in the transport map. The three mode
// fields are trimmed and lowercased for later comparison, and an absent field becomes an empty
// string.
XrayLegOptions xrayLegSiblingsFrom(const configyaml::ConfigNode& transport) {
  XrayLegOptions out;
  auto lowerText = [&](std::string_view name) {
    const auto* n = xrayMapField(transport, name);
    return n ? lowerASCII(trimSpace(scalarText(*n))) : std::string();
  };
  out.legSelect = lowerText("legSelect");
  out.legProbe = lowerText("legProbe");
  out.legUdp = lowerText("legUdp");
  // Trimmed but not lowercased, unlike the modes above.
  if (const auto* t = xrayMapField(transport, "legTolerance")) {
    out.legTolerance = std::string(trimSpace(scalarText(*t)));
  }
  auto addSplit = [&](const std::string& s) {
    std::size_t start = 0;
    // The bound includes s.size() so that the part after the last comma is handled; start then
    // becomes size + 1 and ends the loop. Blank parts are skipped, so "a, ,b" gives a and b.
    // Duplicates are kept.
    while (start <= s.size()) {
      auto comma = s.find(',', start);
      if (comma == std::string::npos) comma = s.size();
      auto part = trimSpace(std::string_view(s).substr(start, comma - start));
      if (!part.empty()) out.requiredLegs.emplace_back(part);
      start = comma + 1;
    }
  };
  if (const auto* r = xrayMapField(transport, "requiredLegs")) {
    if (const auto* list = r->asList()) {
      // List items are split as well, so ["a,b", "c"] gives three legs.
      for (const auto& item : *list) addSplit(scalarText(item));
    } else if (const auto* s = r->asText()) {
      addSplit(*s);
    }
  }
  return out;
}

}  // namespace config::xray
