// ConfigNode: one decoded YAML value (none, bool, integer, float, text, list or map with text
// keys, maps in the order written), or an object that a caller put in place of a node. JSON
// documents are YAML, so they decode here too.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace configyaml {

class ConfigNode {
 public:
  using List = std::vector<ConfigNode>;
  using Map = std::vector<std::pair<std::string, ConfigNode>>;
  // A value built elsewhere (a dialer, a pair) standing where a node is expected.
  struct Object {
    explicit Object(std::any v) : value(std::move(v)) {}
    std::any value;
  };
  enum class Kind { kNone, kBool, kInt, kFloat, kText, kList, kMap, kObject };

  ConfigNode() = default;
  static ConfigNode boolean(bool b) { return ConfigNode(Value(b)); }
  static ConfigNode integer(std::int64_t i) { return ConfigNode(Value(i)); }
  static ConfigNode real(double d) { return ConfigNode(Value(d)); }
  static ConfigNode text(std::string s) { return ConfigNode(Value(std::move(s))); }
  static ConfigNode list(List l) {
    return ConfigNode(Value(std::make_shared<const List>(std::move(l))));
  }
  static ConfigNode map(Map m) {
    return ConfigNode(Value(std::make_shared<const Map>(std::move(m))));
  }
  template <typename T>
  static ConfigNode object(T value) {
    return ConfigNode(Value(Object(std::any(std::move(value)))));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::kNone; }
  bool isText() const { return kind() == Kind::kText; }
  bool isMap() const { return kind() == Kind::kMap; }

  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* asFloat() const { return std::get_if<double>(&v_); }
  const std::string* asText() const { return std::get_if<std::string>(&v_); }
  const List* asList() const {
    auto* l = std::get_if<std::shared_ptr<const List>>(&v_);
    return l ? l->get() : nullptr;
  }
  const Map* asMap() const {
    auto* m = std::get_if<std::shared_ptr<const Map>>(&v_);
    return m ? m->get() : nullptr;
  }
  template <typename T>
  const T* asObject() const {
    auto* o = std::get_if<Object>(&v_);
    return o ? std::any_cast<T>(&o->value) : nullptr;
  }

  // The value under `key` of a map node, or null (also for other kinds).
  const ConfigNode* find(std::string_view key) const;
  // A copy of a map node without `key`.
  ConfigNode without(std::string_view key) const;

  // The kind's name as the error texts show it ("string", "int", "map[string]interface {}", ...).
  std::string typeName() const;

 private:
  // Lists and maps are shared immutably, so copying a node is cheap.
  using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                             std::shared_ptr<const List>, std::shared_ptr<const Map>, Object>;
  explicit ConfigNode(Value v) : v_(std::move(v)) {}
  Value v_;
};

// Decodes a YAML (or JSON) document. Scalars follow the YAML 1.2 core schema: quoted scalars are
// always text; plain ones become none, bool, integer or float when they read as such.
util::Result<ConfigNode> ParseConfigYAML(std::string_view text);

// JSON text of a node (objects are written as null); keys in their order.
std::string toJson(const ConfigNode& node);

}  // namespace configyaml
