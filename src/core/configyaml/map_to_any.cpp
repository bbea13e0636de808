/*
 * Decodes a map node into a record by matching each key to a Field, whose setter checks the node's
 * kind and writes the value through a pointer to the member. MapToAny drives the loop, and the
 * factory functions below it build the setters. The setters keep raw pointers, so the record has
 * to outlive the field list. The first failure ends decoding, and members written before it keep
 * their new values.
 */
#include "core/configyaml/map_to_any.h"

namespace configyaml {

namespace {
util::Error decodeError(const std::string& why) {
  return util::Error::wrap("error decoding YAML", util::Error(why));
}
util::Error wrongKind(const std::string& key, const ConfigNode& n, const char* want) {
  return util::Error("cannot decode " + n.typeName() + " into field \"" + key + "\" of type " +
                     want);
}
}  // namespace

util::Result<void> MapToAny(const ConfigNode& node, const std::vector<Field>& fields) {
  if (node.isNone()) return {};
  const auto* m = node.asMap();
  if (!m) return util::fail(decodeError("cannot decode " + node.typeName() + " into a record"));
  for (const auto& [key, value] : *m) {
    // Keys with "$" are skipped before the lookup, so "$type" is not reported as unknown.
    if (!key.empty() && key[0] == '$') continue;
    const Field* field = nullptr;
    for (const auto& f : fields) {
      // The scan runs on after a match, so with two fields of the same key the later one in
      // `fields` wins.
      if (f.key == key) field = &f;
    }
    if (!field) return util::fail(decodeError("unknown field \"" + key + "\""));
    // This comes after the lookup, so a misspelt key is an error even when its value is none.
    if (value.isNone()) continue;
    if (auto r = field->set(value); !r) return util::fail(decodeError(r.error().text()));
  }
  return {};
}

Field textField(std::string key, std::string* out) {
  return {key, [key, out](const ConfigNode& n) -> util::Result<void> {
            if (!n.asText()) return util::fail(wrongKind(key, n, "string"));
            *out = *n.asText();
            return {};
          }};
}

Field nodeField(std::string key, ConfigNode* out) {
  return {key, [out](const ConfigNode& n) -> util::Result<void> {
            *out = n;
            return {};
          }};
}

Field boolField(std::string key, bool* out) {
  return {key, [key, out](const ConfigNode& n) -> util::Result<void> {
            if (!n.asBool()) return util::fail(wrongKind(key, n, "bool"));
            *out = *n.asBool();
            return {};
          }};
}

Field uint16Field(std::string key, std::uint16_t* out) {
  return {key, [key, out](const ConfigNode& n) -> util::Result<void> {
            // The range is checked on the wider integer, because the cast below would wrap: 65536
            // would be stored as 0.
            if (!n.asInt() || *n.asInt() < 0 || *n.asInt() > 65535) {
              return util::fail(wrongKind(key, n, "uint16"));
            }
            *out = static_cast<std::uint16_t>(*n.asInt());
            return {};
          }};
}

Field durationTextField(std::string key, std::string* out) {
  // The text is stored as written; whether it reads as a duration is not checked at this point.
  return textField(std::move(key), out);
}

Field textListMapField(std::string key, std::map<std::string, std::vector<std::string>>* out) {
  return {key, [key, out](const ConfigNode& n) -> util::Result<void> {
            const auto* m = n.asMap();
            if (!m) return util::fail(wrongKind(key, n, "map of string lists"));
            // Entries are merged into `*out`: keys already there and absent from the node stay.
            // Each list is built in full before it is stored, so a bad item leaves its own key
            // untouched, though keys handled earlier are already replaced.
            for (const auto& [k, v] : *m) {
              const auto* l = v.asList();
              if (!l) return util::fail(wrongKind(key, v, "map of string lists"));
              std::vector<std::string> items;
              for (const auto& item : *l) {
                if (!item.asText()) return util::fail(wrongKind(key, item, "map of string lists"));
                items.push_back(*item.asText());
              }
              (*out)[k] = std::move(items);
            }
            return {};
          }};
}

}  // namespace configyaml
