// The Shadowsocks forms (typed, legacy map, access-key text), built from their configurations over
// the protocol library.
#include "core/config/forms.h"
#include "core/config/shadowsocks_config.h"
#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/packet_listener.h"
#include "proto/shadowsocks/salt.h"
#include "proto/shadowsocks/stream_dialer.h"
#include "util/runtime.h"

namespace config {

namespace ss = proto::shadowsocks;

namespace {

// Checked inputs from which both the stream dialer and the packet listener are built. The key and
// salt generator are shared pointers to const, so a pair built from one configuration uses a
// single derived key on both sides.
struct ShadowsocksParams {
  ConfigNode endpoint;
  std::shared_ptr<const ss::Key> key;
  std::shared_ptr<const ss::SaltGenerator> saltGenerator;  // null: random salts
};

// The prefix as bytes: each character (a UTF-8 code point) must fit in one byte.
util::Result<std::vector<std::uint8_t>> prefixBytes(std::string_view text) {
  // A hand-written UTF-8 decoder: each pass reads one code point, checks it and appends one byte.
  // Decoding matters because a configuration file can hold only text, while a prefix may need
  // bytes of 0x80 and above. The character U+00E9 is stored as C3 A9 and comes out as the single
  // byte E9.
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      cp = 0xFFFD, len = 1;  // not UTF-8: the replacement character, out of range below
    }
    // The text ends before the sequence its lead byte announced. This test must come before the
    // loop below, which indexes up to len - 1 bytes past i.
    if (i + len > text.size()) {
      cp = 0xFFFD, len = 1;
    } else {
      for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        // Continuation bytes have the form 10xxxxxx. Anything else marks the whole sequence as
        // malformed.
        if ((cc & 0xC0) != 0x80) {
          cp = 0xFFFD, len = 1;
          break;
        }
        // Each continuation byte adds six low bits: for C3 A9 the lead gives 3, then 3 << 6 | 0x29
        // is 233.
        cp = cp << 6 | (cc & 0x3F);
      }
    }
    // Malformed input arrives here as 0xFFFD (65533), so this one test refuses both bad UTF-8 and
    // valid characters above U+00FF. C4 80, for example, decodes to 256 and fails.
    if (cp > 255) return util::fail("character out of range: " + std::to_string(cp));
    out.push_back(static_cast<std::uint8_t>(cp));
    i += len;
  }
  return out;
}

// Turns any accepted configuration form into checked parameters. Cipher and secret are tested for
// emptiness before the key is made, so a missing field gets its own message instead of a cipher
// error. The endpoint is only copied here; it is parsed later, by the stream or the packet parser
// as needed.
util::Result<ShadowsocksParams> parseShadowsocksParams(const ConfigNode& node) {
  auto c = parseShadowsocksConfig(node);
  if (!c) return util::fail(c.error());
  if (c->cipher.empty()) return util::fail("cipher must not be empty");
  if (c->secret.empty()) return util::fail("secret must not be empty");
  ShadowsocksParams p;
  p.endpoint = c->endpoint;
  auto key = ss::makeKey(c->cipher, c->secret);
  if (!key) return util::fail(util::Error::wrap("invalid cipher", key.error()));
  p.key = *key;
  // With no prefix the generator stays null, which the builders below pass on unchanged.
  if (!c->prefix.empty()) {
    auto bytes = prefixBytes(c->prefix);
    if (!bytes) return util::fail(util::Error::wrap("invalid prefix", bytes.error()));
    p.saltGenerator = ss::prefixSaltGenerator(std::move(*bytes));
  }
  return p;
}

// Parses the endpoint as a stream endpoint and wraps it in a Shadowsocks dialer. The result is
// labelled tunneled whatever the endpoint's own label is, but keeps the endpoint's first hop,
// since that is still the address contacted first.
util::Result<StreamDialer> streamDialerFrom(const util::Context& ctx, const ShadowsocksParams& p,
                                            const TransportProvider& tp, bool withPrefix) {
  auto endpoint = tp.streamEndpoints->Parse(ctx, p.endpoint);
  if (!endpoint)
    return util::fail(util::Error::wrap("failed to create StreamEndpoint", endpoint.error()));
  ss::StreamDialerOptions options;
  // Without the prefix the options keep their default generator.
  if (withPrefix) options.saltGenerator = p.saltGenerator;
  auto dialer = ss::StreamDialer::make(endpoint->impl, p.key, *tp.env.clock, options);
  if (!dialer)
    return util::fail(util::Error::wrap("failed to create StreamDialer", dialer.error()));
  return StreamDialer{{ConnType::kTunneled, endpoint->info.firstHop}, *dialer};
}

// The datagram counterpart of streamDialerFrom: the same endpoint node goes through the packet
// endpoint parser, so one address text serves both sides. failPrefix labels only a failure to make
// the listener; an endpoint failure has its own text.
util::Result<PacketListener> packetListenerFrom(const util::Context& ctx,
                                                const ShadowsocksParams& p,
                                                const TransportProvider& tp, bool withPrefix,
                                                std::string_view failPrefix) {
  auto endpoint = tp.packetEndpoints->Parse(ctx, p.endpoint);
  if (!endpoint)
    return util::fail(util::Error::wrap("failed to create PacketEndpoint", endpoint.error()));
  auto listener = ss::PacketListener::make(endpoint->impl, p.key, *tp.env.clock,
                                           withPrefix ? p.saltGenerator : nullptr);
  if (!listener) return util::fail(util::Error::wrap(failPrefix, listener.error()));
  return PacketListener{{ConnType::kTunneled, endpoint->info.firstHop}, *listener};
}

}  // namespace

util::Result<StreamDialer> parseShadowsocksStreamDialer(const util::Context& ctx,
                                                        const ConfigNode& node,
                                                        const TransportProvider& tp) {
  auto p = parseShadowsocksParams(node);
  if (!p) return util::fail(p.error());
  return streamDialerFrom(ctx, *p, tp, true);
}

// A listener requested on its own uses the configured prefix for its salts, unlike the one built
// inside parseShadowsocksTransport.
util::Result<PacketListener> parseShadowsocksPacketListener(const util::Context& ctx,
                                                            const ConfigNode& node,
                                                            const TransportProvider& tp) {
  auto p = parseShadowsocksParams(node);
  if (!p) return util::fail(p.error());
  return packetListenerFrom(ctx, *p, tp, true, "failed to create PacketListener");
}

// Built on the packet listener, so it inherits that form's prefix handling and labels. The dialer
// from packetDialerFromListener opens a new packet connection for each dial and accepts IP
// destinations only.
util::Result<PacketDialer> parseShadowsocksPacketDialer(const util::Context& ctx,
                                                        const ConfigNode& node,
                                                        const TransportProvider& tp) {
  auto pl = parseShadowsocksPacketListener(ctx, node, tp);
  if (!pl) return util::fail(pl.error());
  return PacketDialer{pl->info, packetDialerFromListener(pl->impl)};
}

// Parses the configuration once and builds both halves from it. The stream side comes first, so
// its error is the one reported when both would fail, and no pair is returned unless both succeed.
util::Result<TransportPairRef> parseShadowsocksTransport(const util::Context& ctx,
                                                         const ConfigNode& node,
                                                         const TransportProvider& tp) {
  auto p = parseShadowsocksParams(node);
  if (!p) return util::fail(p.error());
  auto sd = streamDialerFrom(ctx, *p, tp, true);
  if (!sd) return util::fail(sd.error());
  // Datagrams always use random salts: the prefix disguises the stream side only.
  auto pl = packetListenerFrom(ctx, *p, tp, false, "failed to create PacketListener");
  if (!pl) return util::fail(pl.error());
  return std::make_shared<TransportPair>(*sd, *pl);
}

}  // namespace config
