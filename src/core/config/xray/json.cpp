#include "core/config/xray/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace config::xray {

std::pair<char32_t, std::size_t> xrayDecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  char32_t r = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, r = c & 0x07, min = 0x10000;
  else
    return {0xFFFD, 1};
  if (i + n > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

void xrayAppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  util::Result<Json> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxJSONDepth) {
        return util::fail("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
      }
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      auto str = string();
      if (!str) return util::fail(str.error());
      return Json(std::move(*str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json(nullptr);
    return invalid("looking for beginning of value");
  }

  std::size_t pos() const { return pos_; }

 private:
  util::Result<Json> object(int depth) {
    ++pos_;
    Json out = Json::object();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return out;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      auto key = string();
      if (!key) return util::fail(key.error());
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      auto v = value(depth);
      if (!v) return v;
      out[*key] = std::move(*v);  // a repeated key keeps its last value
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return out;
      }
      return invalid("after object key:value pair");
    }
  }

  util::Result<Json> array(int depth) {
    ++pos_;
    Json out = Json::array();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    for (;;) {
      auto v = value(depth);
      if (!v) return v;
      out.push_back(std::move(*v));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return out;
      }
      return invalid("after array element");
    }
  }

  util::Result<std::string> string() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return util::fail(invalidText("in string literal"));
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) break;
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto r = hex4();
            if (!r) return util::fail(invalidText("in \\u hexadecimal character escape"));
            char32_t rune = *r;
            if (rune >= 0xD800 && rune <= 0xDBFF) {
              // A high surrogate pairs with a following low one; alone it is a replacement.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                auto low = hex4();
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
                } else {
                  pos_ = save;
                  rune = 0xFFFD;
                }
              } else {
                rune = 0xFFFD;
              }
            } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
              rune = 0xFFFD;
            }
            xrayAppendRune(out, rune);
            break;
          }
          default:
            --pos_;
            return util::fail(invalidText("in string escape code"));
        }
        continue;
      }
      auto [rune, n] = xrayDecodeRune(s_, pos_);
      if (rune == 0xFFFD && n == 1 && c >= 0x80) {
        xrayAppendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
    return util::fail("unexpected end of JSON input");
  }

  std::optional<char32_t> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    char32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_ + k];
      r <<= 4;
      if (h >= '0' && h <= '9')
        r |= h - '0';
      else if (h >= 'a' && h <= 'f')
        r |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        r |= h - 'A' + 10;
      else
        return std::nullopt;
    }
    pos_ += 4;
    return r;
  }

  util::Result<Json> number() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return invalid("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    std::string text(s_.substr(start, pos_ - start));
    double d = std::strtod(text.c_str(), nullptr);  // the grammar above is all strtod sees
    if (!std::isfinite(d)) {
      return util::fail("cannot read number " + text + " as a 64-bit float: out of range");
    }
    return Json(d);
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::string invalidText(std::string_view context) const {
    std::string ch = pos_ < s_.size() ? xrayQuote(s_.substr(pos_, 1)) : "end";
    return "invalid character " + ch + " " + std::string(context) + " (offset " +
           std::to_string(pos_) + ")";
  }
  util::Result<Json> invalid(std::string_view context) const {
    return util::fail(invalidText(context));
  }
  static util::Result<Json> fail(std::string text) { return util::fail(std::move(text)); }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  static const char* kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, n] = xrayDecodeRune(s, i);
    if (rune == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void encode(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += xrayJSONNumber(v.get<double>());
      return;
    case Json::value_t::string:
      encodeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        encode(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        encodeString(out, k);
        out += ':';
        encode(out, item);
      }
      out += '}';
      return;
    }
  }
}

void quoteInto(std::string& out, std::string_view s, bool quotes) {
  static const char* kHex = "0123456789abcdef";
  if (quotes) out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += quotes ? "\\\"" : "\"";
          break;
        case '\\':
          out += quotes ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, n] = xrayDecodeRune(s, i);
    if (rune == 0xFFFD && n == 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if ((rune >= 0x80 && rune <= 0x9F) || rune == 0xAD ||
               (rune >= 0x200B && rune <= 0x200F) || (rune >= 0x2028 && rune <= 0x202E) ||
               (rune >= 0x2060 && rune <= 0x2069) || rune == 0xFEFF ||
               (rune >= 0xFFF9 && rune <= 0xFFFB)) {
      // C1 controls, invisible and bidirectional formatting: they can hide or reorder log text.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  if (quotes) out += '"';
}

}  // namespace

util::Result<JSONValueRead> xrayJSONReadValue(std::string_view text) {
  if (text.size() > kMaxConfigBytes) {
    return util::fail("JSON text of " + std::to_string(text.size()) +
                      " bytes exceeds the limit of " + std::to_string(kMaxConfigBytes));
  }
  Reader r(text);
  auto v = r.value(0);
  if (!v) return util::fail(v.error());
  return JSONValueRead{std::move(*v), r.pos()};
}

std::string xrayJSONNumber(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result res;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  res = std::to_chars(buf, buf + sizeof buf, d,
                      sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" reads "1e-7", as the usual JSON writers print it.
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

std::string xrayJSONEncode(const Json& value) {
  std::string out;
  encode(out, value);
  return out;
}

std::string xrayQuote(std::string_view s) {
  std::string out;
  quoteInto(out, s, true);
  return out;
}

std::string xraySafeText(std::string_view s) {
  std::string out;
  quoteInto(out, s, false);
  return out;
}

}  // namespace config::xray
