/*
 * Moves traffic between clients and one target over sockets on background threads, asking for the
 * impairment in force after each read. The constructor binds the listening socket and starts one
 * thread: for TCP an accept loop that adds two pump threads per connection, for UDP a single loop
 * that serves all clients. The loops wait in short polls so that they notice the stop flag, which
 * the destructor sets before it joins threads and closes sockets. mu_ guards the impairment,
 * threadsMu_ the lists of threads and sockets.
 */
#include "tools/impairment_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <random>

#include "e2e/netns.h"

namespace testing_support {

namespace {

constexpr int kPollMs = 50;  // how often blocked loops look at the stop flag

// Takes a numeric IPv4 address, since inet_pton resolves no names; the port comes in host byte
// order.
sockaddr_in makeAddr(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

// Runs `fn` with the calling thread inside `ns` (when given).
template <typename F>
auto inNs(const e2e::NetNs* ns, F fn) {
  // A socket stays in the namespace it was created in, whichever thread uses it later, so only the
  // socket() calls have to run through here.
  std::optional<e2e::EnterNs> in;
  if (ns) in.emplace(*ns);
  return fn();
}

}  // namespace

ImpairmentRelay::ImpairmentRelay(Proto proto, const e2e::NetNs* ns, const std::string& listenHost,
                                 std::uint16_t listenPort, const std::string& targetHost,
                                 std::uint16_t targetPort)
    : proto_(proto), ns_(ns), targetHost_(targetHost), targetPort_(targetPort) {
  const int type = proto == Proto::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  int fd = inNs(ns, [&] { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
  // An early return leaves listenFd_ at -1 with no thread started, which is how ok() reports the
  // failure.
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = makeAddr(listenHost, listenPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (proto == Proto::kTcp && ::listen(fd, 1024) != 0)) {
    ::close(fd);
    return;
  }
  // With listenPort 0 the kernel picks the port, so the real one is read back for port().
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must be set before the thread starts, because both loops read it without a lock.
  listenFd_ = fd;
  std::lock_guard lock(threadsMu_);
  if (proto == Proto::kTcp) {
    threads_.emplace_back([this] { tcpAcceptLoop(); });
  } else {
    threads_.emplace_back([this] { udpLoop(); });
  }
}

ImpairmentRelay::~ImpairmentRelay() {
  // Comes before the joins: the accept and UDP loops run until they see this flag.
  stop_.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void ImpairmentRelay::set(Impairment i) {
  std::lock_guard lock(mu_);
  imp_ = i;
}

ImpairmentRelay::Impairment ImpairmentRelay::current() const {
  std::lock_guard lock(mu_);
  return imp_;
}

// Sleeps in slices of at most kPollMs so that a stop cuts a long delay short: 120 ms becomes about
// 50, 50 and 20. The extra millisecond makes up for the cast rounding down, which would turn the
// last fraction of a millisecond into a busy loop of zero sleeps.
bool ImpairmentRelay::sleepFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopped()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(kPollMs),
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
  return !stopped();
}

bool ImpairmentRelay::waitThawed() {
  // Asks for the impairment anew each turn, so a set() that clears freeze releases the waiting
  // pump within about kPollMs.
  while (current().freeze) {
    if (!sleepFor(std::chrono::milliseconds(kPollMs))) return false;
  }
  return !stopped();
}

void ImpairmentRelay::tcpAcceptLoop() {
  while (!stopped()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = inNs(ns_, [&] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    auto target = makeAddr(targetHost_, targetPort_);
    // The client has already been accepted here, so when the target can't be reached it sees an
    // open connection that closes, not a refused one.
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    std::lock_guard lock(threadsMu_);
    // The two pumps share both sockets, so neither may close them; they stay open in this list
    // until the destructor.
    fds_.push_back(client);
    fds_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { tcpPump(client, upstream); });
    threads_.emplace_back([this, client, upstream] { tcpPump(upstream, client); });
  }
}

void ImpairmentRelay::tcpPump(int from, int to) {
  std::vector<char> buf(16384);
  while (!stopped()) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::read(from, buf.data(), buf.size());
    // End of stream or a read error shuts only the sending side of `to`, so the other pump can
    // still carry the opposite direction.
    if (n <= 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    auto imp = current();
    // Reading goes on in a black hole, so the sender's bytes are still taken by the kernel and
    // simply never arrive.
    if (imp.blackHole) {
      dropped_ += static_cast<std::uint64_t>(n);
      continue;
    }
    // At most this one buffer is held here; nothing more is read during a freeze, so further bytes
    // pile up in the kernel's socket buffers.
    if (!waitThawed()) return;
    if (imp.delay.count() > 0 && !sleepFor(imp.delay)) return;
    for (ssize_t off = 0; off < n;) {
      // send() may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a closed peer
      // into an error instead of a SIGPIPE that would end the process.
      ssize_t w = ::send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
    forwarded_ += static_cast<std::uint64_t>(n);
  }
}

void ImpairmentRelay::udpLoop() {
  std::mt19937 rng(20261216);
  std::uniform_real_distribution<double> coin(0, 1);
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> upstreams;  // client -> its own socket
  // The way back: a reply arriving on an upstream socket belongs to the client stored here.
  std::map<int, sockaddr_in> clientOf;
  auto target = makeAddr(targetHost_, targetPort_);
  std::vector<char> buf(65536);
  while (!stopped()) {
    // Rebuilt each turn, so a client added below is polled from the next turn on, and adding it
    // doesn't disturb the walk over this list.
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}};
    for (auto& [fd, _] : clientOf) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    for (const auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      auto imp = current();
      // The coin is drawn only when loss is above 0 and nothing else drops the datagram; a loss of
      // 0.25 drops about one in four.
      if (imp.blackHole || imp.freeze || (imp.loss > 0 && coin(rng) < imp.loss)) {
        ++dropped_;
        continue;
      }
      // The delay holds up the whole loop, so waiting datagrams add up: with 20 ms, three queued
      // ones leave after about 20, 40 and 60 ms.
      if (imp.delay.count() > 0 && !sleepFor(imp.delay)) return;
      if (p.fd == listenFd_) {
        auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
        auto it = upstreams.find(key);
        if (it == upstreams.end()) {
          int up = inNs(ns_, [&] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
          if (up < 0) continue;
          {
            std::lock_guard lock(threadsMu_);
            fds_.push_back(up);
          }
          it = upstreams.emplace(key, up).first;
          clientOf[up] = from;
        }
        ::sendto(it->second, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&target), sizeof target);
      } else {
        // Replies go out through the listening socket, so the client sees them come from the
        // address it sent to.
        const sockaddr_in& client = clientOf[p.fd];
        ::sendto(listenFd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
      ++forwarded_;
    }
  }
}

}  // namespace testing_support
