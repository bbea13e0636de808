#include "proto/vless/uuid.h"

namespace proto::vless {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

util::Result<Uuid> parseUuid(std::string_view text) {
  Uuid out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      // Dashes only where the usual form has them: after 8, 12, 16 and 20 digits.
      if (digits != 8 && digits != 12 && digits != 16 && digits != 20) break;
      if (text.size() != 36) break;
      continue;
    }
    int v = hexValue(c);
    if (v < 0 || digits >= 32) return util::fail("invalid user id: not a UUID");
    out[digits / 2] = static_cast<std::uint8_t>(out[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
  if (digits != 32 || (text.size() != 32 && text.size() != 36)) {
    return util::fail("invalid user id: not a UUID");
  }
  return out;
}

}  // namespace proto::vless
