// MapToAny: fills a record from a map node. Keys are the record's field names in lower case;
// keys that begin with "$" (comments, the type key) are dropped; any other key the record does
// not have is an error. Errors name the key, never the value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/configyaml/config_node.h"

namespace configyaml {

struct Field {
  std::string key;
  // Stores the node into the record; returns the reason when the node has the wrong shape.
  std::function<util::Result<void>(const ConfigNode&)> set;
};

util::Result<void> MapToAny(const ConfigNode& node, const std::vector<Field>& fields);

// Field setters for the usual record members. A none node leaves the member as it is.
Field textField(std::string key, std::string* out);
Field nodeField(std::string key, ConfigNode* out);
Field boolField(std::string key, bool* out);
Field uint16Field(std::string key, std::uint16_t* out);
Field durationTextField(std::string key, std::string* out);
Field textListMapField(std::string key, std::map<std::string, std::vector<std::string>>* out);

}  // namespace configyaml
