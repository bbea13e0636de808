// The reply of an HTTP/1.1 proxy to CONNECT: a status line and header lines up to an empty line,
// read with a bound on its size. Nothing here does I/O, so the parser is fuzzed directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace proto::http_connect {

// A header larger than this is refused rather than buffered.
inline constexpr std::size_t kMaxReplyHeader = 16 * 1024;

struct ConnectReply {
  int status = 0;
  // The reason phrase, cut to printable ASCII and 64 bytes: it may go into an error text.
  std::string reason;
  std::size_t headerSize = 0;  // bytes up to and including the empty line
};

// Looks for a whole reply header at the start of `in`: nullopt while more bytes are needed, an
// error when the header passes kMaxReplyHeader or its status line is not "HTTP/1.x NNN ...". The
// texts name no protocol; the client puts its own in front.
util::Result<std::optional<ConnectReply>> parseConnectReply(std::span<const std::uint8_t> in);

}  // namespace proto::http_connect
