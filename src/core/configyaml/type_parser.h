// TypeParser<T>: the "$type" grammar shared by every transport form. A map with "$type" goes to
// the sub-parser registered for that key; any other node goes to the fallback. Every parser knows
// "first-supported": ordered alternatives where only unknown type keys fall through.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/configyaml/map_to_any.h"
#include "util/context.h"

namespace configyaml {

// Instances exist only behind a shared_ptr, since the constructor is private and make() is the way
// in. The sub-parser table has no lock, so registration must not overlap with Parse.
template <typename T>
class TypeParser : public std::enable_shared_from_this<TypeParser<T>> {
 public:
  using ParseFunc = std::function<util::Result<T>(const util::Context&, const ConfigNode&)>;

  // `typeName` names the result kind in error texts; `fallback` takes nodes without "$type".
  static std::shared_ptr<TypeParser> make(std::string typeName, ParseFunc fallback) {
    auto p = std::shared_ptr<TypeParser>(new TypeParser(std::move(typeName), std::move(fallback)));
    // The lambda is stored in the parser's own table. A shared_ptr captured there would form a
    // cycle and keep the parser alive for good; the weak one is locked for the length of a call.
    std::weak_ptr<TypeParser> weak = p;
    p->RegisterSubParser("first-supported", [weak](const util::Context& ctx, const ConfigNode& n) {
      auto self = weak.lock();
      if (!self) return util::Result<T>(util::fail("parser gone"));
      return self->parseFirstSupported(ctx, n);
    });
    return p;
  }

  // Registering a key again replaces the earlier function, "first-supported" included.
  void RegisterSubParser(std::string typeKey, ParseFunc f) {
    subparsers_[std::move(typeKey)] = std::move(f);
  }

  util::Result<T> Parse(const util::Context& ctx, const ConfigNode& node) const {
    if (const ConfigNode* type = node.find("$type")) {
      const auto* name = type->asText();
      if (!name) {
        return util::fail("parser name must be a string, found \"" + type->typeName() + "\"");
      }
      auto it = subparsers_.find(*name);
      if (it == subparsers_.end()) {
        // Wrapping errUnsupported is what lets parseFirstSupported tell an unknown type key from a
        // bad configuration.
        return util::fail(util::Error::wrap(
            "parser \"" + *name + "\" for type " + typeName_ + " is not available",
            util::errUnsupported()));
      }
      // "$type" is removed first, so a sub-parser that passes its node back to Parse does not
      // select itself again.
      auto result = it->second(ctx, node.without("$type"));
      if (!result)
        return util::fail(util::Error::wrap("parser \"" + *name + "\" failed", result.error()));
      return result;
    }
    // A node that already carries a finished T is returned as it is, without going through the
    // fallback.
    if (const T* ready = node.asObject<T>()) return *ready;
    return fallback_(ctx, node);
  }

 private:
  TypeParser(std::string typeName, ParseFunc fallback)
      : typeName_(std::move(typeName)), fallback_(std::move(fallback)) {}

  util::Result<T> parseFirstSupported(const util::Context& ctx, const ConfigNode& node) const {
    ConfigNode optionsNode;
    if (auto r = MapToAny(node, {nodeField("options", &optionsNode)}); !r) {
      return util::fail(util::Error::wrap("invalid config format", r.error()));
    }
    const auto* options = optionsNode.asList();
    // A value that is present but not a list is a format error, while an absent value goes on to
    // the empty-list error below.
    if (!optionsNode.isNone() && !options) {
      return util::fail(util::Error::wrap(
          "invalid config format",
          util::Error("cannot decode " + optionsNode.typeName() + " into field \"options\"")));
    }
    if (!options || options->empty()) return util::fail("empty list of options");
    for (const auto& option : *options) {
      auto result = Parse(ctx, option);
      // With options [unknown type, known type with a bad field, good one], the first falls
      // through, the second ends the search with its own error, and the third is not tried.
      if (result || !result.error().is(util::errUnsupported())) return result;
    }
    // This error wraps errUnsupported too, so a list nested as one option of an outer list can be
    // passed over like an unknown type.
    return util::fail(util::Error::wrap("no supported option found", util::errUnsupported()));
  }

  std::string typeName_;
  ParseFunc fallback_;
  std::map<std::string, ParseFunc, std::less<>> subparsers_;
};

}  // namespace configyaml
