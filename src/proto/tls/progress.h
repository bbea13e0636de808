// How far a TLS handshake got, readable by a prober that gave up waiting: where a connection stalls
// (no TCP, a ClientHello that never left, one the kernel saw acknowledged but no ServerHello
// answered) tells a blocked server from a slow one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace proto::tls {

enum class HandshakeStep : std::uint8_t {
  kTcpUp = 1,
  kClientHelloSent = 2,   // written to the connection below
  kClientHelloAcked = 4,  // acknowledged by the peer's kernel (marked by a hook that can tell)
  kServerHelloReceived = 8,
  kDone = 16,
};

inline std::string_view stepName(HandshakeStep s) {
  switch (s) {
    case HandshakeStep::kTcpUp:
      return "tcp up";
    case HandshakeStep::kClientHelloSent:
      return "client hello sent";
    case HandshakeStep::kClientHelloAcked:
      return "client hello acknowledged";
    case HandshakeStep::kServerHelloReceived:
      return "server hello received";
    case HandshakeStep::kDone:
      return "handshake done";
  }
  return "";
}

class HandshakeProgress {
 public:
  // `onStep` runs once per step, on the thread that reaches it; it must be quick and thread-safe.
  explicit HandshakeProgress(std::function<void(HandshakeStep)> onStep = {})
      : onStep_(std::move(onStep)) {}

  // From any thread; a step marked again is ignored.
  void mark(HandshakeStep s) {
    auto bit = static_cast<std::uint8_t>(s);
    if ((mask_.fetch_or(bit) & bit) == 0 && onStep_) onStep_(s);
  }
  bool reached(HandshakeStep s) const { return (mask_.load() & static_cast<std::uint8_t>(s)) != 0; }
  // The furthest step reached; nullopt before the first.
  std::optional<HandshakeStep> last() const {
    std::uint8_t m = mask_.load();
    for (std::uint8_t bit = 16; bit != 0; bit >>= 1) {
      if (m & bit) return static_cast<HandshakeStep>(bit);
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::uint8_t> mask_{0};
  std::function<void(HandshakeStep)> onStep_;
};

}  // namespace proto::tls
