// The tests' impairment relay: the kernel here has no netem, so delay, loss, freezes and black
// holes on a path come from this relay, put between a client and a real server. It forwards TCP
// connections or UDP datagrams from its listening address to one target, inside a network
// namespace of the test (or the caller's own when none is given), and applies the impairment in
// force to every byte or datagram it forwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
class NetNs;
}

namespace testing_support {

class ImpairmentRelay {
 public:
  enum class Proto { kTcp, kUdp };
  struct Impairment {
    std::chrono::milliseconds delay{0};  // added before each forwarded piece
    double loss = 0;                      // UDP: share of datagrams dropped (seeded, repeatable)
    bool freeze = false;                  // TCP: hold the bytes until thawed; UDP: drop
    bool blackHole = false;               // drop everything, never answer
  };

  // Listens on `listenHost`:`listenPort` (0: any free port) and forwards to `targetHost`:
  // `targetPort`. `ns` may be null (the caller's namespace).
  ImpairmentRelay(Proto proto, const e2e::NetNs* ns, const std::string& listenHost,
                  std::uint16_t listenPort, const std::string& targetHost, std::uint16_t targetPort);
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  std::uint16_t port() const { return port_; }
  void set(Impairment i);
  Impairment current() const;
  // Bytes (TCP) or datagrams (UDP) forwarded, and dropped.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void tcpAcceptLoop();
  void tcpPump(int from, int to);
  void udpLoop();
  bool stopped() const { return stop_.load(); }
  // Waits while frozen; false when the relay stops meanwhile.
  bool waitThawed();
  bool sleepFor(std::chrono::milliseconds d);

  const Proto proto_;
  const e2e::NetNs* ns_;
  std::string targetHost_;
  std::uint16_t targetPort_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  Impairment imp_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;  // every socket the relay opened, closed at the end
};

}  // namespace testing_support
