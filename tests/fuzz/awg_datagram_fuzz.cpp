// Datagrams from the network and UAPI documents reach the AmneziaWG message layer unchecked: no
// byte string may fault a session (as responder, with every knob set or none), the framing, the
// signature parser or the device's UAPI reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/awg/session.h"
#include "engines/awg/uapi_set.h"

namespace {

engines::awg::awgSessionSettings settings(bool knobs) {
  engines::awg::awgSessionSettings s;
  for (int i = 0; i < 32; ++i) {
    s.privateKey[i] = static_cast<std::uint8_t>(i + 1);
    s.peerPublicKey[i] = static_cast<std::uint8_t>(i + 9);
  }
  if (knobs) {
    auto& o = s.obfuscation;
    o.pad = {5, 6, 7, 8};
    o.headers = {{{10, 19}, {20, 29}, {30, 39}, {40, 49}}};
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engines::awg::awgCryptoInit();
  const engines::awg::ByteView d(data, size);
  const std::uint8_t source[] = {127, 0, 0, 1, 0, 53};
  for (bool knobs : {false, true}) {
    engines::awg::awgSeededRandom rng(1);
    engines::awg::awgPeerSession s(settings(knobs), rng);
    s.setUnderLoad(size % 2 == 1);
    (void)s.receive(d, source, {}, 1);
    (void)engines::awg::awgClassify(settings(knobs).obfuscation, d);
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  engines::awg::awgDeviceConfig dev;
  (void)engines::awg::awgApplyUAPISet(dev, text);
  (void)engines::awg::awgParseSignature(text);
  (void)engines::awg::awgParseHeaderRange(text);
  return 0;
}
