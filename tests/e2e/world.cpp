/*
 * Builds a two-namespace network for end-to-end tests and runs servers and tunnels in it. At most
 * one shared World is current in the process: a veth pair joins its app side to its server side,
 * and unless it is bare it enters the app namespace and opens a TUN there. The server wrappers
 * start their programs through serverArgv and throw unless an expected log line appears.
 * RunningTunnel feeds packets read from the TUN into a tunnel and uses the World again in its
 * destructor, so it must be gone before World::destroy.
 */
#include "e2e/world.h"

#include "core/tun2socks/tunnel.h"
#include "net/protector.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "util/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace e2e {

namespace {

// Owned through a raw pointer, so nothing is cleaned up at exit unless destroy() is called.
World* current = nullptr;

// Namespaces left by a test program that died before its clean-up (named "<prefix>-<pid>-<n>").
void removeStaleNamespaces() {
  auto r = capture("ip netns list 2>/dev/null");
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? r.out.size() : end + 1;
    // A listed line may carry an id after the name: "vle2e-1234-0 (id: 1)" is cut to
    // "vle2e-1234-0", and the text between the two dashes gives pid 1234.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind("vle2e", 0) != 0) continue;
    auto dash1 = name.find('-');
    auto dash2 = name.find('-', dash1 + 1);
    if (dash1 == std::string::npos || dash2 == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(name.substr(dash1 + 1, dash2 - dash1 - 1).c_str()));
    // Signal 0 only probes for the process. The check for a positive pid matters because kill()
    // takes 0 and negative values as process groups.
    if (pid > 0 && ::kill(pid, 0) != 0) sh("ip netns del " + name + " 2>/dev/null");
  }
}

}  // namespace

CommandResult capture(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int rc = ::pclose(p);
  r.status = rc == -1 ? -1 : WEXITSTATUS(rc);
  return r;
}

// Pointers handed out by get() or getBare() dangle after this; the next call to either builds a
// new world.
void World::destroy() {
  delete current;
  current = nullptr;
}

World* World::get(std::string* why) {
  return make(why, true);
}
World* World::getBare(std::string* why) {
  return make(why, false);
}

World* World::make(std::string* why, bool withTun) {
  // The first successful call decides whether there is a TUN: until destroy(), get() and getBare()
  // both return that same world.
  if (current) return current;
  if (!canCreateNamespaces()) {
    if (why) *why = "needs root and iproute2";
    return nullptr;
  }
  auto* w = new World();
  // A failed build leaves `current` null, so a later call tries again; the destructor copes with a
  // half-built world.
  if (!w->build(why, withTun)) {
    delete w;
    return nullptr;
  }
  current = w;
  return current;
}

bool World::build(std::string* why, bool withTun) {
  auto fail = [&](const std::string& what) {
    if (why) *why = what;
    return false;
  };
  removeStaleNamespaces();
  app_ = std::make_unique<NetNs>("vle2e");
  server_ = std::make_unique<NetNs>("vle2e");
  if (!linkVeth(*app_, "veth0", "10.200.0.1/24", *server_, "veth0", "10.200.0.2/24")) {
    return fail("veth");
  }
  const std::string mark = std::to_string(kMark);
  // The bare world uses plain default routes both ways and does not enter the app namespace, so
  // inApp_ stays empty.
  if (!withTun) {
    if (!server_->ip(std::string("addr add ") + kDest + "/32 dev lo") ||
        !server_->ip(std::string("addr add ") + kExcludedDest + "/32 dev lo") ||
        !server_->ip("route add default via 10.200.0.1") ||
        !app_->ip("route add default via 10.200.0.2")) {
      return fail("addresses and routes");
    }
    return makeDir();
  }
  if (!server_->ip(std::string("addr add ") + kDest + "/32 dev lo") ||
      !server_->ip("route add 10.111.0.0/24 via 10.200.0.1") ||
      !app_->ip(std::string("route add ") + "100.200.0.0/24 via 10.200.0.2") ||
      !app_->ip("rule add not fwmark " + mark + " lookup 100 priority 100")) {
    return fail("addresses and rules");
  }
  // Must come before openTun, because a TUN interface is created in the namespace of the calling
  // thread. It stays entered until the World is destroyed.
  inApp_ = std::make_unique<EnterNs>(*app_);
  if (!inApp_->ok()) return fail("cannot enter the app namespace");
  if (!openTun(false, why)) return false;
  return makeDir();
}

bool World::openTun(bool offload, std::string* why) {
  auto tun = platform::TunDevice::open(kTunName, offload);
  if (!tun) {
    if (why) *why = "tun: " + tun.error().text();
    return false;
  }
  tun_ = *tun;
  // The IPv4 route goes into table 100, which the fwmark rule selects. That rule is IPv4 only, so
  // the IPv6 route sits in the main table and applies whatever the mark. "nodad" makes the IPv6
  // address usable at once, without duplicate address detection.
  if (!app_->ip(std::string("addr add 10.111.0.1/24 dev ") + kTunName) ||
      !app_->ip(std::string("link set ") + kTunName + " up") ||
      !app_->ip(std::string("route add 100.200.0.0/24 dev ") + kTunName + " table 100") ||
      !app_->ip(std::string("-6 addr add fd00::1/128 dev ") + kTunName + " nodad") ||
      !app_->ip(std::string("-6 route add 2001:db8::/32 dev ") + kTunName)) {
    if (why) *why = "tun addresses and routes";
    return false;
  }
  return true;
}

bool World::reopenTun(bool offload, std::string* why) {
  if (!tun_) {
    if (why) *why = "a world without a TUN";
    return false;
  }
  // Closing the only descriptor deletes the interface, with its addresses and routes.
  tun_->close();
  // If opening fails after this, tun_ stays null and further calls report a world without a TUN.
  tun_.reset();
  return openTun(offload, why);
}

bool World::makeDir() {
  dir_ =
      (std::filesystem::temp_directory_path() / ("vle2e-" + std::to_string(::getpid()))).string();
  // Clears what an earlier world of this process, or a dead process with the same pid, left
  // behind.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ + "/www");
  return true;
}

World::~World() {
  // Teardown runs in reverse of build: the TUN closes and the app namespace is left before either
  // namespace is deleted.
  if (tun_) tun_->close();
  tun_.reset();
  inApp_.reset();
  server_.reset();
  app_.reset();
  std::error_code ec;
  // The error_code overload keeps a filesystem failure from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> World::serverArgv(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", server_->name()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Nginx::Nginx(const World& w) {
  const std::string d = w.dir() + "/nginx";
  std::filesystem::create_directories(d);
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before nginx starts. Without daemon or master there is a single foreground process for
  // PeerProcess to control.
  std::ofstream(d + "/nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log stderr notice;\n"
      << "events { worker_connections 4096; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fcgi;\n  scgi_temp_path " << d << "/scgi;\n"
      << "  uwsgi_temp_path " << d << "/uwsgi;\n  default_type application/octet-stream;\n"
      << "  server { listen 80; root " << w.dir() << "/www; }\n}\n";
  process = std::make_unique<testing_support::PeerProcess>(
      w.serverArgv({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", "stderr"}));
  // nginx logs this line at notice level once its listening sockets are open, so the error_log
  // level above must not be raised.
  if (!process->waitForOutput("getrlimit(RLIMIT_NOFILE)")) {
    throw std::runtime_error("nginx did not start: " + process->output());
  }
}

Dnsmasq::Dnsmasq(const World& w, const std::vector<std::string>& addressRules, std::uint16_t port) {
  std::vector<std::string> argv = {"dnsmasq",
                                   "--no-daemon",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--conf-file=/dev/null",
                                   "--log-queries",
                                   "--port=" + std::to_string(port),
                                   std::string("--listen-address=") + kDest,
                                   "--bind-interfaces",
                                   "--pid-file",
                                   "--log-facility=-",
                                   "--user=root"};
  for (const auto& r : addressRules) argv.push_back("--address=" + r);
  process = std::make_unique<testing_support::PeerProcess>(w.serverArgv(argv));
  if (!process->waitForOutput("started, version")) {
    throw std::runtime_error("dnsmasq did not start: " + process->output());
  }
}

SsServerNs::SsServerNs(const World& w, const std::string& cipher, const std::string& password,
                       bool udp, std::uint16_t port) {
  std::vector<std::string> argv = {"ss-server", "-s",     kProxyHost, "-p",   std::to_string(port),
                                   "-k",        password, "-m",       cipher, "-v",
                                   "-n",        "65536"};
  if (udp) argv.push_back("-u");
  process = std::make_unique<testing_support::PeerProcess>(w.serverArgv(argv));
  // This line is printed only when running as root.
  if (!process->waitForOutput("running from root user")) {
    throw std::runtime_error("ss-server did not start: " + process->output());
  }
}

Iperf3Server::Iperf3Server(const World& w) {
  // With its output going to a pipe, iperf3 would buffer "Server listening" without --forceflush,
  // and the wait below would miss it.
  process = std::make_unique<testing_support::PeerProcess>(
      w.serverArgv({"iperf3", "-s", "-p", "5201", "--forceflush"}));
  if (!process->waitForOutput("Server listening")) {
    throw std::runtime_error("iperf3 did not start: " + process->output());
  }
}

std::shared_ptr<vorlane::Client> directClient() {
  auto env = net::Env::process();
  auto tcp = std::make_shared<net::TCPDialer>(env, net::TCPDialerOptions{});
  auto udp = std::make_shared<net::UDPDialer>(env);
  return std::make_shared<vorlane::Client>(config::StreamDialer{{}, tcp},
                                           config::PacketListener{{}, udp});
}

RunningTunnel::RunningTunnel(World& w, std::shared_ptr<vorlane::Client> client, bool udp) : w_(w) {
  auto r = tun2socks::ConnectVorlaneTunnel(w.tun()->writer(), std::move(client), udp);
  if (r.Error) throw std::runtime_error(r.Error->Error());
  tunnel = r.Tunnel;
  // The reader callback holds its own copy of the tunnel handle instead of reaching through
  // `this`.
  auto t = tunnel;
  w.tun()->startReading([t](std::span<const std::uint8_t> p) { (void)t->Write(p); });
}

RunningTunnel::~RunningTunnel() {
  // Reading stops first so that no packet is written to a disconnected tunnel.
  w_.tun()->stopReading();
  tunnel->Disconnect();
}

TcpSink::TcpSink(const World& w, std::uint16_t port) {
  {
    // A socket belongs to the namespace it is created in, so only this call needs the server side;
    // bind, accept and the thread work from any namespace.
    EnterNs in(w.server());
    if (!in.ok()) return;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, kDest, &addr.sin_addr);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 1024) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    // Slots 0 and 1 are fixed; accepted connections start at index 2. One connection is accepted
    // per round, and poll reports the rest again.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    std::vector<char> buf(1 << 16);
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      for (std::size_t i = 2; i < fds.size();) {
        if (fds[i].revents) {
          ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
          // End of stream or a real error drops the connection; data is read and discarded.
          // Erasing moves the next entry into slot i, so the index does not advance.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ::close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
          }
        }
        ++i;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
  });
}

TcpSink::~TcpSink() {
  // Writing to the eventfd ends the endless poll. The thread is joined before the descriptors it
  // polls are closed.
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

}  // namespace e2e
