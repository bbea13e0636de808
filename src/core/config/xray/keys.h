// Key spellings of the xray configuration tree. The engine reads keys case-insensitively, while
// the client's own steps compare exact names, so steps that must not miss a key look at every
// spelling of it: every key equal to the name under Unicode simple case folding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/json.h"

namespace config::xray {

// Each rune replaced by the smallest rune of its case-fold orbit ("k", "K" and the Kelvin sign
// fold alike); invalid UTF-8 reads as U+FFFD.
std::string xrayJSONFoldKey(std::string_view s);

// The spellings of `name` among the keys of `obj`: the exact name first when present, then the
// others in byte order. Empty when `obj` is not an object.
std::vector<std::string> xrayGuardKeys(const Json& obj, std::string_view name);

// The value of the first spelling (in xrayGuardKeys order), or null.
const Json* spellingValue(const Json& obj, std::string_view name);
// The value of the first spelling that holds a string.
const std::string* spellingString(const Json& obj, std::string_view name);
// Removes every spelling; returns how many there were.
int eraseSpellings(Json& obj, std::string_view name);
// Takes every spelling out; returns the first one's value (in xrayGuardKeys order).
std::optional<Json> takeSpellings(Json& obj, std::string_view name);

// The names steps refer to by their documented spelling (step "fold key spellings").
const std::vector<std::string>& xrayCanonicalKeys();
// Renames every key whose fold equals a canonical name's fold to that name, through objects and
// arrays, except under "hosts", "headers" and "attrs" (user data). Appends "old->new" per rename.
void xrayCanonicalizeKeys(Json& node, std::vector<std::string>& renames);

// Small text helpers shared by the steps.
std::string lowerASCII(std::string_view s);
std::string_view trimSpace(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// A list of strings, or a comma-separated string (entries trimmed, empty ones dropped).
std::optional<std::vector<std::string>> readStringList(const Json& v);

// An outbound's name in notes: its tag, or "#%d (untagged)".
std::string guardLabel(const Json& outbound, std::size_t index);
// At most six labels joined by ", ", then ", … (%d in all)" when there are more.
std::string labelList(const std::vector<std::string>& labels);

// A whole-number double within [lo, hi].
std::optional<double> wholeNumberIn(const Json& v, double lo, double hi);

// The object under key (created, replacing any other value, when missing).
Json& objectAt(Json& obj, const std::string& key);

}  // namespace config::xray
