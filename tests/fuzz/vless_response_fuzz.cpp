// The vless response header comes from the server: any bytes give a header size within them, a
// request for more, or a clean error; and a port-and-address (shared with vmess and Mux.Cool)
// never reads past its input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/vless/address.h"
#include "proto/vless/vless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto h = proto::vless::parseResponseHeader(in); h && *h > size) std::abort();
  if (auto a = proto::vless::parsePortAddress(in, net::Network::kTcp); a && a->size > size) {
    std::abort();
  }
  return 0;
}
