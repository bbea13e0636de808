// The UDP frames a trojan server sends inside its stream, taken out one after another as the
// client's pump does: the parser must not fault, a frame must lie within the bytes given, and what
// it accepts must come out the same when written again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/trojan/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proto::trojan;
  std::span<const std::uint8_t> in(data, size);
  std::size_t at = 0;
  // Each pass takes a whole frame or stops.
  while (at < size) {
    auto frame = parseUdpFrame(in.subspan(at));
    if (!frame || !*frame) break;
    const auto& f = **frame;
    if (f.size > size - at || f.payloadOffset + f.payloadSize != f.size) std::abort();
    if (f.payloadSize > kMaxUdpPayload) std::abort();
    std::vector<std::uint8_t> again;
    appendUdpFrame(f.from, in.subspan(at + f.payloadOffset, f.payloadSize), again);
    auto back = parseUdpFrame(again);
    if (!back || !*back || (*back)->from != f.from || (*back)->size != again.size()) std::abort();
    at += f.size;
  }
  return 0;
}
