/*
 * Decodes YAML text into a ConfigNode tree and writes such a tree out as JSON. ParseConfigYAML
 * checks the size, lets yaml-cpp build its node graph and hands the root to Converter, which walks
 * it recursively and passes each scalar to scalar() for typing. Failures come back as a
 * util::Result, with yaml-cpp's exceptions turned into messages on the way. Separate limits cover
 * input bytes, decoded nodes and nesting, because a short text can still expand into a large tree.
 * toJson goes the other way through jsonOf.
 */
#include "core/configyaml/config_node.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace configyaml {

// Linear search that returns the first match. The pointer leads into the shared map, so it is
// valid only while some node still holds that map.
const ConfigNode* ConfigNode::find(std::string_view key) const {
  if (const auto* m = asMap()) {
    for (const auto& [k, v] : *m) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

// On a node that is not a map the result is an empty map, not a copy of the node.
ConfigNode ConfigNode::without(std::string_view key) const {
  Map out;
  if (const auto* m = asMap()) {
    for (const auto& kv : *m) {
      if (kv.first != key) out.push_back(kv);
    }
  }
  return ConfigNode::map(std::move(out));
}

// The names follow Go's notation for types, apart from "object" for values put in by a caller.
std::string ConfigNode::typeName() const {
  switch (kind()) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace {

// Aliases can make a small document expand enormously; these bound the decoded size.
constexpr std::size_t kMaxNodes = 250'000;
// The root has depth 0, so a scalar inside 256 nested lists still passes and one inside 257 fails.
constexpr int kMaxDepth = 256;
// 4 MiB, that is 4194304 bytes.
constexpr std::size_t kMaxDocumentBytes = 4u << 20;

// Returns nothing unless the whole text is an integer that fits 64 signed bits. A leading zero
// alone does not mean octal: 010 is 10, while 0o10 is 8 and 0x10 is 16.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    if (s[0] == '-' || s[0] == '+') return std::nullopt;  // the core schema has no signed hex/octal
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The magnitude is parsed unsigned because the negative side reaches one further:
  // -9223372036854775808 is accepted, but 9223372036854775808 is not and ends up as a float in
  // scalar(). An oversized hex number fits neither grammar and stays text.
  if (!neg && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  if (neg && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::optional<double> parseFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, a lone "." does
  // not.
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // The grammar is checked in full before strtod runs, since strtod alone would also take forms
  // such as "inf" or hexadecimal floats.
  if (i != s.size()) return std::nullopt;
  std::string copy(s[0] == '+' ? s.substr(1) : s);
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  return d;
}

// The order of the tests decides the type. Integers come before floats because 12 fits both
// grammars; 1e5 fails as an integer and becomes the float 100000. Words outside the lists, such as
// yes, remain text.
ConfigNode scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return ConfigNode::text(s);  // quoted or explicitly tagged: text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ConfigNode();
  if (s == "true" || s == "True" || s == "TRUE") return ConfigNode::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigNode::boolean(false);
  if (auto i = parseInt(s)) return ConfigNode::integer(*i);
  if (auto d = parseFloat(s)) return ConfigNode::real(*d);
  return ConfigNode::text(s);
}

// Holds the node count for one document, so each parse needs a fresh instance. An aliased node is
// walked and counted again at each place it is used, which is how the limit catches documents that
// expand through aliases.
struct Converter {
  std::size_t count = 0;

  util::Result<ConfigNode> convert(const YAML::Node& n, int depth) {
    if (++count > kMaxNodes) return util::fail("yaml: document too large");
    if (depth > kMaxDepth) return util::fail("yaml: document nested too deeply");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return ConfigNode();
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        ConfigNode::List out;
        for (const auto& item : n) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return ConfigNode::list(std::move(out));
      }
      case YAML::NodeType::Map: {
        ConfigNode::Map out;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) return util::fail("yaml: map keys must be scalars");
          std::string key = kv.first.Scalar();
          for (const auto& existing : out) {
            // Keys are compared by their text alone, so 1 and "1" in the same map collide.
            // Refusing duplicates means find() has no second value to hide.
            if (existing.first == key) {
              return util::fail("yaml: mapping key \"" + key + "\" already defined");
            }
          }
          auto v = convert(kv.second, depth + 1);
          if (!v) return v;
          out.emplace_back(std::move(key), std::move(*v));
        }
        return ConfigNode::map(std::move(out));
      }
    }
    return ConfigNode();
  }
};

nlohmann::ordered_json jsonOf(const ConfigNode& n) {
  switch (n.kind()) {
    case ConfigNode::Kind::kBool:
      return *n.asBool();
    case ConfigNode::Kind::kInt:
      return *n.asInt();
    case ConfigNode::Kind::kFloat: {
      double d = *n.asFloat();
      // JSON has no infinity or NaN, so these floats become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case ConfigNode::Kind::kText:
      return *n.asText();
    case ConfigNode::Kind::kList: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& i : *n.asList()) a.push_back(jsonOf(i));
      return a;
    }
    case ConfigNode::Kind::kMap: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : *n.asMap()) o[k] = jsonOf(v);
      return o;
    }
    default:
      return nullptr;
  }
}

}  // namespace

util::Result<ConfigNode> ParseConfigYAML(std::string_view text) {
  // Checked before the text is copied and parsed, so an oversized document costs neither.
  if (text.size() > kMaxDocumentBytes) return util::fail("yaml: document too large");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own depth guard reports itself as "bad file": say what it is.
    return util::fail("yaml: document nested too deeply (line " + std::to_string(e.mark.line + 1) +
                      ")");
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the + 1. This handler has to follow the one for
    // DeepRecursion, which derives from YAML::Exception and would otherwise be caught here.
    return util::fail("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")");
  }
  try {
    return Converter{}.convert(root, 0);
  } catch (const YAML::Exception& e) {
    return util::fail("yaml: " + e.msg);
  }
}

std::string toJson(const ConfigNode& node) {
  // Compact output with non-ASCII characters kept as they are. Invalid UTF-8 is replaced; with the
  // default handler, dump would throw on it.
  return jsonOf(node).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace configyaml
