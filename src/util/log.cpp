#include "util/log.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace util::log {

namespace {
std::mutex sinkMu;
Sink installed;
std::atomic<int> minLevel{static_cast<int>(Level::kInfo)};

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}
}  // namespace

std::string_view levelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "info";
}

Sink setSink(Sink sink) {
  std::lock_guard lock(sinkMu);
  std::swap(installed, sink);
  return sink;
}

void setMinLevel(Level l) {
  minLevel.store(static_cast<int>(l));
}

std::string format(std::string_view message, const std::vector<Attr>& attrs) {
  std::string out(message);
  for (const auto& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    if (needsQuotes(a.value)) {
      appendQuoted(out, a.value);
    } else {
      out += a.value;
    }
  }
  return out;
}

void write(Level l, std::string_view message, const std::vector<Attr>& attrs) {
  if (static_cast<int>(l) < minLevel.load(std::memory_order_relaxed)) return;
  Sink sink;
  {
    std::lock_guard lock(sinkMu);
    sink = installed;
  }
  if (sink) {
    sink(l, message, attrs);
    return;
  }
  auto line = format(message, attrs);
  switch (l) {
    case Level::kDebug:
      spdlog::debug("{}", line);
      break;
    case Level::kInfo:
      spdlog::info("{}", line);
      break;
    case Level::kWarning:
      spdlog::warn("{}", line);
      break;
    case Level::kError:
      spdlog::error("{}", line);
      break;
  }
}

void write(Level l, std::string_view message, std::initializer_list<Attr> attrs) {
  write(l, message, std::vector<Attr>(attrs));
}

}  // namespace util::log
