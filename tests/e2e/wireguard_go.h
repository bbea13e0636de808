// wireguard-go as a test peer: started in a namespace of the test's own, configured and read over
// its UAPI socket.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config/awg/config.h"
#include "e2e/netns.h"
#include "engines/awg/noise.h"
#include "proto/peer_process.h"

namespace e2e {

using namespace std::chrono_literals;

// The fixed keys of the AmneziaWG namespace tests, in base64 as configurations carry them.
inline constexpr const char* kClientPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kServerPriv = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
inline constexpr const char* kPsk = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// The public key of a base64 private key, in hex as UAPI text carries it.
inline std::string awgPubHex(const char* privB64) {
  auto pub = engines::awg::awgIdentity::fromPrivate(*config::awg::awgKeyBytes(privB64)).pub;
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto b : pub) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// wireguard-go in the foreground in `ns`, on an interface named for this process; stopped with
// SIGTERM so that it removes its UAPI socket, which is removed here too if it did not.
class WireguardGo {
 public:
  WireguardGo(const e2e::NetNs& ns, std::string ifname) : ifname_(std::move(ifname)) {
    process_ = std::make_unique<testing_support::PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns.name(), "env", "WG_PROCESS_FOREGROUND=1",
                                 "LOG_LEVEL=verbose", "wireguard-go", "-f", ifname_});
    ready_ = process_->waitForOutput("UAPI listener started", 10s);
  }
  ~WireguardGo() {
    process_->signal(SIGTERM);
    process_->waitForExit(5s);
    process_.reset();
    ::unlink(socketPath().c_str());
  }
  bool ready() const { return ready_; }
  std::string socketPath() const { return "/var/run/wireguard/" + ifname_ + ".sock"; }
  std::string output() { return process_->output(); }

  // One UAPI exchange: the request, then everything up to the blank line that ends the answer.
  std::string uapi(const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\n\n") != 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }

 private:
  std::string ifname_;
  std::unique_ptr<testing_support::PeerProcess> process_;
  bool ready_ = false;
};

}  // namespace e2e
