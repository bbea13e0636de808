#include "net/ares_lookup.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace net {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Strand = asio::strand<util::Executor>;
using Descriptor = asio::posix::basic_stream_descriptor<Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// c-ares' server list: every entry with its port, IPv6 in brackets.
std::string serversCsv(const std::vector<DnsServer>& servers) {
  std::string csv;
  for (const auto& s : servers) {
    if (!csv.empty()) csv += ",";
    const std::string a = s.address.to_string();
    csv += (s.address.is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(s.port);
  }
  return csv;
}

class Lookup final : public AresLookup, public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(const util::Executor& ex, const SocketProtector& protector, std::string name,
         std::vector<DnsServer> servers, AresLookupOptions options, Done done)
      : strand_(asio::make_strand(ex)),
        timer_(strand_),
        protector_(protector),
        name_(std::move(name)),
        servers_(std::move(servers)),
        options_(options),
        done_(std::move(done)) {}

  ~Lookup() override {
    // Only when the strand never ran begin() or teardown() (its executor stopped): nobody else
    // touches the channel any more.
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  void begin() {
    asio::post(strand_, [self = shared_from_this()] { self->run(); });
  }

  void cancel(util::Error reason) override {
    asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)] {
      self->finish(util::fail(reason));
    });
  }

 private:
  struct Socket {
    explicit Socket(const Strand& s) : desc(s) {}
    Descriptor desc;
    std::uint64_t gen = 0;
    bool wantRead = false, wantWrite = false;
    bool reading = false, writing = false;
  };

  util::Error error(const std::string& what, util::ErrorFlag flags = util::ErrorFlag::kNone) {
    return util::Error("lookup " + name_ + ": " + what, flags);
  }

  void run() {
    if (finished_) return;
    initLibrary();
    ares_options o{};
    int mask = 0;
    o.flags = ARES_FLAG_NOSEARCH;
    mask |= ARES_OPT_FLAGS;
    o.timeout = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count()));
    mask |= ARES_OPT_TIMEOUTMS;
    o.tries = std::max(1, options_.tries);
    mask |= ARES_OPT_TRIES;
    o.ndots = 1;
    mask |= ARES_OPT_NDOTS;
    // The name is asked as it is: no search list, no hosts file, no sorting list.
    o.domains = nullptr;
    o.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
    char lookups[] = "b";
    o.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
    o.sortlist = nullptr;
    o.nsort = 0;
    mask |= ARES_OPT_SORTLIST;
    // The first server is the one the network prefers; others are asked when it fails.
    mask |= ARES_OPT_NOROTATE;
    o.sock_state_cb = &Lookup::onSockState;
    o.sock_state_cb_data = this;
    mask |= ARES_OPT_SOCK_STATE_CB;
    if (int st = ares_init_options(&channel_, &o, mask); st != ARES_SUCCESS) {
      channel_ = nullptr;
      finish(util::fail(error(std::string("cannot start the resolver: ") + ares_strerror(st))));
      return;
    }
    static const ares_socket_functions kFunctions = {&Lookup::openSocket, &Lookup::closeSocket,
                                                     &Lookup::connectSocket, &Lookup::recvFrom,
                                                     &Lookup::sendV};
    ares_set_socket_functions(channel_, &kFunctions, this);
    const std::string csv = serversCsv(servers_);
    if (int st = ares_set_servers_ports_csv(channel_, csv.c_str()); st != ARES_SUCCESS) {
      finish(util::fail(error(std::string("bad DNS servers: ") + ares_strerror(st))));
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Our own order (IPv4 first) replaces c-ares' sorting, which would probe routes with sockets
    // of its own.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel_, name_.c_str(), nullptr, &hints, &Lookup::onAnswer, this);
    rearmTimer();
  }

  // Delivers the outcome once and closes the channel. Never called from inside a c-ares call on
  // the channel it destroys: answers go through onAnswer, which only records them.
  void finish(util::Result<AresAnswer> outcome) {
    if (finished_) return;
    finished_ = true;
    teardown();
    if (auto done = std::exchange(done_, nullptr)) done(std::move(outcome));
  }

  void teardown() {
    if (channel_ != nullptr) {
      // Ends the query (onAnswer sees ARES_EDESTRUCTION) and closes every socket through
      // closeSocket.
      ares_channel ch = channel_;
      ares_destroy(ch);
      channel_ = nullptr;
    }
    timer_.cancel();
    // c-ares closed its sockets through closeSocket; anything left is not ours to close.
    for (auto& entry : sockets_) entry.second->desc.release();
    sockets_.clear();
  }

  // --- c-ares calls these on the strand, from inside our calls into it.

  static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* ai) {
    auto* self = static_cast<Lookup*>(arg);
    util::Result<AresAnswer> outcome = self->answerFrom(status, ai);
    if (ai != nullptr) ares_freeaddrinfo(ai);
    if (self->finished_ || status == ARES_EDESTRUCTION) return;
    // The channel may not be destroyed inside its own callback: finish after this call returns.
    self->answered_ = true;
    asio::post(self->strand_, [s = self->shared_from_this(), o = std::move(outcome)]() mutable {
      s->finish(std::move(o));
    });
  }

  util::Result<AresAnswer> answerFrom(int status, const ares_addrinfo* ai) {
    if (status == ARES_SUCCESS && ai != nullptr) {
      AresAnswer a;
      std::vector<ip::address> v6;
      int ttl = -1;
      for (const ares_addrinfo_node* n = ai->nodes; n != nullptr; n = n->ai_next) {
        if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          a.addresses.emplace_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          ip::address_v6::bytes_type b;
          std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
                    b.begin());
          v6.emplace_back(ip::address_v6(b));
        } else {
          continue;
        }
        ttl = ttl < 0 ? n->ai_ttl : std::min(ttl, n->ai_ttl);
      }
      for (const ares_addrinfo_cname* c = ai->cnames; c != nullptr; c = c->next) {
        ttl = ttl < 0 ? c->ttl : std::min(ttl, c->ttl);
      }
      a.addresses.insert(a.addresses.end(), v6.begin(), v6.end());
      if (a.addresses.empty()) return util::fail(error("no such host"));
      a.ttl = std::chrono::seconds(std::max(0, ttl));
      return a;
    }
    switch (status) {
      case ARES_SUCCESS:
      case ARES_ENOTFOUND:
      case ARES_ENODATA:
        return util::fail(error("no such host"));
      case ARES_ETIMEOUT:
        return util::fail(error("i/o timeout", util::ErrorFlag::kTimeout));
      case ARES_ECONNREFUSED:
        if (socketError_) {
          return util::fail(util::Error::wrap("lookup " + name_, *socketError_));
        }
        return util::fail(error("no DNS server could be reached"));
      case ARES_ESERVFAIL:
        return util::fail(error("server misbehaving"));
      case ARES_EREFUSED:
        return util::fail(error("the DNS server refused the query"));
      case ARES_EBADNAME:
        return util::fail(error("invalid name"));
      default:
        return util::fail(error(ares_strerror(status)));
    }
  }

  static void onSockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Lookup*>(data)->watch(fd, readable != 0, writable != 0);
  }

  void watch(int fd, bool read, bool write) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
      // Not watched yet: a socket closeSocket has not seen, which c-ares now waits on.
      if (!read && !write) return;
      auto s = std::make_unique<Socket>(strand_);
      boost::system::error_code ec;
      s->desc.assign(fd, ec);
      // A socket the reactor refuses is left to c-ares' timeout.
      if (ec) return;
      s->gen = ++gen_;
      it = sockets_.emplace(fd, std::move(s)).first;
    }
    it->second->wantRead = read;
    it->second->wantWrite = write;
    arm(fd);
  }

  void arm(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Socket& s = *it->second;
    if (s.wantRead && !s.reading) {
      s.reading = true;
      s.desc.async_wait(Descriptor::wait_read,
                        [self = shared_from_this(), fd, gen = s.gen](boost::system::error_code ec) {
                          self->ready(fd, gen, ec, true);
                        });
    }
    if (s.wantWrite && !s.writing) {
      s.writing = true;
      s.desc.async_wait(Descriptor::wait_write,
                        [self = shared_from_this(), fd, gen = s.gen](boost::system::error_code ec) {
                          self->ready(fd, gen, ec, false);
                        });
    }
  }

  void ready(int fd, std::uint64_t gen, boost::system::error_code ec, bool read) {
    auto it = sockets_.find(fd);
    // A wait of a socket closed since (its number may already belong to a new one).
    if (it == sockets_.end() || it->second->gen != gen) return;
    Socket& s = *it->second;
    (read ? s.reading : s.writing) = false;
    if (ec || channel_ == nullptr || answered_) return;
    if (read ? s.wantRead : s.wantWrite) {
      ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    }
    if (channel_ == nullptr || answered_) return;
    arm(fd);
    rearmTimer();
  }

  void rearmTimer() {
    if (channel_ == nullptr || answered_) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](boost::system::error_code ec) {
      if (ec || gen != self->timerGen_ || self->channel_ == nullptr || self->answered_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->rearmTimer();
    });
  }

  // --- c-ares' socket functions: the protector makes every socket.

  static ares_socket_t openSocket(int domain, int type, int protocol, void* user) {
    auto* self = static_cast<Lookup*>(user);
    auto fd = self->protector_.openSocket(domain, type, protocol);
    if (!fd) {
      self->socketError_ = fd.error();
      const auto code = fd.error().code();
      errno = code ? code.value() : EACCES;
      return ARES_SOCKET_BAD;
    }
    return *fd;
  }

  static int closeSocket(ares_socket_t fd, void* user) {
    auto* self = static_cast<Lookup*>(user);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      // The reactor lets go of the descriptor (its waits end as aborted) before it is closed.
      it->second->desc.release();
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

  static int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
    return ::connect(fd, addr, len);
  }

  static ares_ssize_t recvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                               ares_socklen_t* fromLen, void*) {
    return ::recvfrom(fd, buf, len, flags, from, fromLen);
  }

  static ares_ssize_t sendV(ares_socket_t fd, const iovec* iov, int count, void*) {
    return ::writev(fd, iov, count);
  }

  Strand strand_;
  Timer timer_;
  const SocketProtector& protector_;
  const std::string name_;
  const std::vector<DnsServer> servers_;
  const AresLookupOptions options_;
  Done done_;
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Socket>> sockets_;
  std::uint64_t gen_ = 0;
  std::uint64_t timerGen_ = 0;
  bool answered_ = false;  // c-ares gave its answer; finish() is on its way
  bool finished_ = false;
  std::optional<util::Error> socketError_;  // why the protector refused a socket
};

}  // namespace

std::shared_ptr<AresLookup> AresLookup::start(const util::Executor& ex,
                                              const SocketProtector& protector, std::string name,
                                              std::vector<DnsServer> servers,
                                              AresLookupOptions options, Done done) {
  auto lookup = std::make_shared<Lookup>(ex, protector, std::move(name), std::move(servers),
                                         options, std::move(done));
  lookup->begin();
  return lookup;
}

}  // namespace net
