// The closed test world for the tunnel: an "app" namespace holding the TUN device, the core's
// threads and the applications (curl, dig, iperf3), and a "server" namespace with the real peers,
// joined by one veth pair. Nothing links either namespace to the machine's own network.
//
//   app ns: vltun0 10.111.0.1/24 ─ table 100: 100.200.0.0/24 dev vltun0 (unmarked traffic)
//           veth 10.200.0.1/24 ─ main: 100.200.0.0/24 via 10.200.0.2 (the core's marked sockets)
//   server ns: veth 10.200.0.2/24; lo 100.200.0.1 (nginx :80, dnsmasq :53, iperf3 :5201);
//              ss-server listens on 10.200.0.2.
//
// The process's main thread moves into the app namespace when the world is made, before the
// core's runtime starts, so every core thread and socket lives there too. One world per process
// (CTest runs each test in its own), removed when the test program ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/vorlane/client.h"
#include "e2e/netns.h"
#include "platform/tun_device.h"
#include "proto/peer_process.h"

namespace e2e {

inline constexpr const char* kDest = "100.200.0.1";      // destinations, reached through the TUN
inline constexpr const char* kProxyHost = "10.200.0.2";  // the proxy server, reached directly
inline constexpr std::uint32_t kMark = 0x2a;
inline constexpr const char* kTunName = "vltun0";
inline constexpr const char* kExcludedDest = "192.168.77.1";  // in 192.168.0.0/16

class World {
 public:
  // The process's world, made on first use; null (with the reason in `why`) when this machine
  // cannot make it.
  static World* get(std::string* why = nullptr);
  // A world without the TUN and the tunnel's rule, for tests that run the extension process
  // itself (it brings its own): the app namespace's default route goes out over the veth, and the
  // test's own threads stay where they are. Also serves kExcludedDest, an address in an
  // always-excluded range. One kind per process.
  static World* getBare(std::string* why = nullptr);
  // Removes the process's world (the test program does it when it ends).
  static void destroy();

  const NetNs& app() const { return *app_; }
  const NetNs& server() const { return *server_; }
  const std::shared_ptr<platform::TunDevice>& tun() const { return tun_; }
  // A shell command run in the server namespace / app namespace.
  std::string inServer(const std::string& cmd) const {
    return "ip netns exec " + server_->name() + " " + cmd;
  }
  std::string inApp(const std::string& cmd) const {
    return "ip netns exec " + app_->name() + " " + cmd;
  }
  // An argument vector starting a program in the server namespace.
  std::vector<std::string> serverArgv(std::vector<std::string> argv) const;
  // A scratch folder of the world (removed with it).
  const std::string& dir() const { return dir_; }
  // Opens the TUN again, with or without segmentation offload (as `run` and `run --no-offload`
  // open it), with the same addresses and routes. No tunnel may be reading the old one.
  bool reopenTun(bool offload, std::string* why = nullptr);

  ~World();

 private:
  World() = default;
  static World* make(std::string* why, bool withTun);
  bool build(std::string* why, bool withTun);
  bool makeDir();
  bool openTun(bool offload, std::string* why);

  std::unique_ptr<NetNs> app_, server_;
  std::unique_ptr<EnterNs> inApp_;
  std::shared_ptr<platform::TunDevice> tun_;
  std::string dir_;
};

// Runs a command and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult capture(const std::string& cmd);

// Peers in the server namespace; each stops with its object.
struct Nginx {
  explicit Nginx(const World& w);  // serves w.dir()/www on port 80 of every server address
  std::unique_ptr<testing_support::PeerProcess> process;
};
struct Dnsmasq {
  // On kDest:`port`, answering its own rules only and logging each query.
  Dnsmasq(const World& w, const std::vector<std::string>& addressRules, std::uint16_t port = 53);
  std::unique_ptr<testing_support::PeerProcess> process;
};
struct SsServerNs {
  SsServerNs(const World& w, const std::string& cipher, const std::string& password, bool udp,
             std::uint16_t port = 8388);
  std::unique_ptr<testing_support::PeerProcess> process;
};
struct Iperf3Server {
  explicit Iperf3Server(const World& w);  // on port 5201 of every server address
  std::unique_ptr<testing_support::PeerProcess> process;
};

// A client that dials every destination directly, with the core's (marked) sockets.
std::shared_ptr<vorlane::Client> directClient();

// A tunnel of the core on the world's TUN with the packet pump running; stopped and disconnected
// with its object.
class RunningTunnel {
 public:
  RunningTunnel(World& w, std::shared_ptr<vorlane::Client> client, bool udp);
  ~RunningTunnel();
  RunningTunnel(const RunningTunnel&) = delete;
  RunningTunnel& operator=(const RunningTunnel&) = delete;
  std::shared_ptr<tun2socks::Tunnel> tunnel;

 private:
  World& w_;
};

// A TCP sink in the server namespace on kDest:`port`: accepts and reads everything, answers
// nothing. Stops with its object.
class TcpSink {
 public:
  TcpSink(const World& w, std::uint16_t port);
  ~TcpSink();
  bool ok() const { return listenFd_ >= 0; }

 private:
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace e2e
