// Obfuscation values are the fingerprint of a server's AmneziaWG setup; errors that reach a log or
// the user show which key was wrong, not its value.
#include "core/config/awg/config.h"

namespace config::awg {

namespace {

constexpr std::string_view kMask = "***";

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isObfuscationKey(std::string_view k) {
  static const std::string_view keys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                          "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};
  for (auto key : keys) {
    if (k == key) return true;
  }
  return false;
}

// The end of a value that starts at `i`: a quoted text with its escapes, or a bare word.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '"') {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != ',' && s[j] != ')' && s[j] != ';' && s[j] != '\t' &&
         s[j] != '\n') {
    ++j;
  }
  return j;
}

}  // namespace

std::string awgMaskObfuscation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // "key=value" for an obfuscation key.
    if (identChar(s[i]) && (i == 0 || !identChar(s[i - 1]))) {
      std::size_t j = i;
      while (j < s.size() && identChar(s[j])) ++j;
      if (j < s.size() && s[j] == '=' && isObfuscationKey(s.substr(i, j - i))) {
        out.append(s.substr(i, j + 1 - i)).append(kMask);
        i = valueEnd(s, j + 1);
        continue;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // A signature tag quoted in a message.
    if (s[i] == '<') {
      std::size_t close = s.find('>', i);
      if (close != std::string_view::npos) {
        out.append("<").append(kMask).append(">");
        i = close + 1;
        continue;
      }
    }
    // The padded size gives the padding away.
    static constexpr std::string_view kBytes = "message bytes = ";
    if (s.substr(i, kBytes.size()) == kBytes) {
      out.append(kBytes).append(kMask);
      i = valueEnd(s, i + kBytes.size());
      continue;
    }
    out += s[i++];
  }
  return out;
}

util::Error awgMaskedError(const util::Error& e) {
  // A fresh error, not a wrapper: walking the causes must not find the unmasked text.
  return util::Error(awgMaskObfuscation(e.text()));
}

}  // namespace config::awg
