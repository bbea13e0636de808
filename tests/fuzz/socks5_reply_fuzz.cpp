// Everything a socks5 server sends is parsed by these: the method choice, the authentication
// status, the reply to a request (read in two steps, as the client reads it) and the header of a
// relayed datagram. None may fault, claim more bytes than it was given, or accept an address that
// does not survive being written again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/socks5/address.h"
#include "proto/socks5/wire.h"

namespace {

using namespace proto::socks5;

void checkRoundTrip(const net::Destination& d) {
  std::vector<std::uint8_t> again;
  appendAddress(d, again);
  auto back = parseAddress(again);
  if (!back || !*back || (*back)->size != again.size() || (*back)->address != d.address ||
      (*back)->port != d.port) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (size >= 2) {
    (void)parseMethodChoice(in.first(2), true);
    (void)parsePasswordStatus(in.first(2));
  }
  if (size >= kReplyHead) {
    auto total = replySize(in.first(kReplyHead));
    if (total) {
      if (*total < kReplyHead || *total > 3 + kMaxAddressSize) std::abort();
      if (size >= *total) {
        auto reply = parseReply(in.first(*total));
        if (reply) checkRoundTrip(reply->bound);
      }
    }
  }
  if (auto header = parseDatagramHeader(in)) {
    if (header->size > size) std::abort();
    checkRoundTrip(header->from);
  }
  return 0;
}
