// The core's structured log: a message, a level and lower-case key/value attributes
// ("err", "why", "panic", "count", "stack", ...). Lines go to the installed sink; the default sink
// writes them through spdlog.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace util::log {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };
std::string_view levelName(Level l);

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}
  template <typename N, typename = std::enable_if_t<std::is_arithmetic_v<N>>>
  Attr(std::string k, N n) : key(std::move(k)), value(std::to_string(n)) {}
};

using Sink = std::function<void(Level, std::string_view message, const std::vector<Attr>& attrs)>;

// Replaces the sink (an empty function restores the default); returns the previous one.
Sink setSink(Sink sink);
void setMinLevel(Level l);

void write(Level l, std::string_view message, std::initializer_list<Attr> attrs = {});
void write(Level l, std::string_view message, const std::vector<Attr>& attrs);
inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  write(Level::kDebug, m, a);
}
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) {
  write(Level::kInfo, m, a);
}
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) {
  write(Level::kWarning, m, a);
}
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) {
  write(Level::kError, m, a);
}

// One line in the text form of the default sink: `message key=value key="a value"`.
std::string format(std::string_view message, const std::vector<Attr>& attrs);

}  // namespace util::log
