#include "host/log_redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <vector>

namespace host {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

struct RuleText {
  int keepFirst;
  int keepLast;
  const char* pattern;
};

// Order matters: each rule sees what the ones before it left. Every pattern has two groups: the
// first is kept, the second masked.
constexpr RuleText kRules[] = {
    {4, 0, R"re(\b(?!(?:file|app|about|data|blob)://)([a-z][a-z0-9+.-]{1,20}://)([^\s"'<>\\]+))re"},
    {0, 0, R"re((-----BEGIN [a-z ]*PRIVATE KEY-----)([^-]+))re"},
    {0, 3, R"re(()\b(eyJ[a-z0-9_-]{8,}\.[a-z0-9_-]{8,}(?:\.[a-z0-9_-]*)?))re"},
    {0, 0, R"re((\bbearer\s+)([a-z0-9._~+/=-]{8,}))re"},
    {0, 0,
     R"re(((?:\\*")?\b(?:token|access_token|refresh_token|id_token|auth_token|authtoken|accesstoken|refreshtoken|jwt|password|passwd|secret|private_key|privatekey|preshared_key|presharedkey|psk|proof|uuid|user_uuid|email|auth_str|obfs-password|short_id|shortid|public_key|publickey|header_protection_key|headerprotectionkey)(?:\\*")?\s*[=:]\s*(?:\\*")?)([^\s"\\&,;}\]]+))re"},
    {2, 0, R"re(()\b([a-z0-9._%+-]{1,64}@[a-z0-9-]{1,63}(?:\.[a-z0-9-]{1,63})*\.[a-z]{2,24})\b)re"},
    {4, 4, R"re(()\b([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)re"},
    {4, 4, R"re(()\b([0-9a-f]{32,})\b)re"},
    {0, 0,
     R"re((?<![0-9a-z.:_/])(64:ff9b::)([0-9a-f]{1,4}:[0-9a-f]{1,4})(?![0-9a-z_]|[.:][0-9a-z]))re"},
    {0, 0,
     R"re((?<![0-9a-z.:_/])([0-9a-f]{1,4})((?::[0-9a-f]{1,4}){6}:|(?::[0-9a-f]{1,4}){0,5}::(?:[0-9a-f]{1,4}:){0,5})(?=[0-9a-f]{1,4}(?![0-9a-z_]|[.:][0-9a-z])))re"},
    {0, 0,
     "(?<![0-9a-z.:_/"
     "])([0-9a-f]{1,4})((?::[0-9a-f]{1,4}){0,6}::)(?![0-9a-z_:\xE2\x80\xA6]|\\.[0-9a-z])"},
    {0, 0,
     R"re((?:(?<![0-9a-z._/])|(?<=//))((?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))(\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.)(?=(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?![0-9a-z_]|\.[0-9a-z])))re"},
};

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

struct Rule {
  // Owned, so the compiled rules are freed with the table at exit.
  std::unique_ptr<pcre2_code, CodeFree> code;
  int keepFirst;
  int keepLast;
};

// Lengths count characters, not bytes: a masked value keeps whole characters.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of character `chars` in `s`.
std::size_t byteOffset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 0) return i;
      --chars;
    }
  }
  return s.size();
}

std::string mask(std::string_view value, int keepFirst, int keepLast) {
  const std::size_t n = charCount(value);
  if (n <= static_cast<std::size_t>(keepFirst + keepLast)) return std::string(kEllipsis);
  std::string out(value.substr(0, byteOffset(value, keepFirst)));
  out += kEllipsis;
  out += value.substr(byteOffset(value, n - keepLast));
  return out;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = [] {
    std::vector<Rule> out;
    for (const auto& r : kRules) {
      int code = 0;
      PCRE2_SIZE offset = 0;
      auto* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                               PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset,
                               nullptr);
      // A rule that does not compile is left out; the others still apply.
      if (re) out.push_back({std::unique_ptr<pcre2_code, CodeFree>(re), r.keepFirst, r.keepLast});
    }
    return out;
  }();
  return compiled;
}

std::string_view group(std::string_view text, const PCRE2_SIZE* ov, int n) {
  if (ov[2 * n] == PCRE2_UNSET) return {};
  return text.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
}

std::string apply(const Rule& rule, std::string text) {
  struct Match {
    std::size_t start, end;
    std::string replacement;
  };
  std::vector<Match> found;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(rule.code.get(), nullptr);
  if (!md) return text;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    int rc = pcre2_match(rule.code.get(), subject, text.size(), pos, 0, md, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::string replacement(group(text, ov, 1));
    replacement += mask(group(text, ov, 2), rule.keepFirst, rule.keepLast);
    found.push_back({ov[0], ov[1], std::move(replacement)});
    if (ov[1] > ov[0]) {
      pos = ov[1];
    } else {
      // An empty match: step over one whole character.
      pos = ov[0] + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  pcre2_match_data_free(md);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    text.replace(it->start, it->end - it->start, it->replacement);
  }
  return text;
}

}  // namespace

std::string QuillLogRedactingFormatter::formatLogMessage(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const auto& rule : rules()) out = apply(rule, std::move(out));
  return out;
}

std::size_t QuillLogRedactingFormatter::ruleCount() {
  return rules().size();
}

void QuillLogRedactingFormatter::format(const spdlog::details::log_msg& msg,
                                        spdlog::memory_buf_t& dest) {
  std::string text;
  if (quillInner) {
    spdlog::memory_buf_t inner;
    quillInner->format(msg, inner);
    text.assign(inner.data(), inner.size());
  } else {
    text.assign(msg.payload.data(), msg.payload.size());
  }
  const auto out = formatLogMessage(text);
  dest.append(out.data(), out.data() + out.size());
}

std::unique_ptr<spdlog::formatter> QuillLogRedactingFormatter::clone() const {
  return std::make_unique<QuillLogRedactingFormatter>(quillInner ? quillInner->clone() : nullptr);
}

}  // namespace host
