#include "proto/http_connect/reply.h"

#include <algorithm>
#include <string_view>

namespace proto::http_connect {

namespace {

constexpr std::size_t kMaxReason = 64;

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == kMaxReason) break;
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

}  // namespace

util::Result<std::optional<ConnectReply>> parseConnectReply(std::span<const std::uint8_t> in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()),
                        std::min(in.size(), kMaxReplyHeader));
  // A server that speaks something else fails as soon as that shows, not after 16 KiB.
  if (!std::string_view("HTTP/").starts_with(text.substr(0, 5))) {
    return util::fail("reply is not HTTP");
  }
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (in.size() >= kMaxReplyHeader) {
      return util::fail("reply header larger than " + std::to_string(kMaxReplyHeader) + " bytes");
    }
    // The status line is checked as soon as it is whole.
    if (text.find("\r\n") == std::string_view::npos) return std::optional<ConnectReply>();
  }
  auto lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  // "HTTP/1.1 200 Connection established"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ') {
    return util::fail("malformed status line");
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return util::fail("malformed status code");
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return util::fail("malformed status code");
  if (line.size() > 12 && line[12] != ' ') return util::fail("malformed status line");
  if (end == std::string_view::npos) return std::optional<ConnectReply>();
  ConnectReply reply;
  reply.status = status;
  reply.reason = printable(line.size() > 13 ? line.substr(13) : std::string_view());
  reply.headerSize = end + 4;
  return std::optional<ConnectReply>(std::move(reply));
}

}  // namespace proto::http_connect
