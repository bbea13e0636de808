// A websocket-over-TLS front for the layered benchmark, built for throughput: it ends TLS and the
// websocket and forwards the payload to a TCP target, and writes what the target sends in 16 KiB
// frames gathered into one TLS write per read (OpenSSL cuts it into full records). v2ray, the
// real front, writes one 2 KiB frame and record per write, so on a few cores its own work bounds
// the layered path; beside it this front shows what the client's layers cost.
//
// A process of its own, so the benchmark counts its CPU with the servers'. One thread per
// connection with non-blocking sockets and a poll loop (an SSL object cannot be read and written
// from two threads). Bench code: the handshake is trusted to be a websocket upgrade, and any
// fault ends the connection.
//
//   bench_wss_front --cert FILE --key FILE --port N --target N

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proto/websocket/frame.h"

namespace {

class BenchWssFront {
 public:
  BenchWssFront(const std::string& cert, const std::string& key, std::uint16_t port,
                std::uint16_t target)
      : target_(target) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("bench front: cannot load the certificate");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("bench front: cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  BenchWssFront(const BenchWssFront&) = delete;
  BenchWssFront& operator=(const BenchWssFront&) = delete;

  std::uint16_t port() const { return port_; }
  // Serves until the listener fails; the benchmark ends the process with a signal.
  void run() { acceptLoop(); }

 private:
  static constexpr std::size_t kFrame = 16 * 1024;
  static constexpr std::size_t kRead = 64 * 1024;

  void acceptLoop() {
    ::pthread_setname_np(::pthread_self(), "bench-front");
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] { serve(c); }).detach();
    }
  }

  // The upgrade request on a blocking socket; bytes behind its head stay in `rest`.
  static bool upgrade(SSL* ssl, std::vector<std::uint8_t>& rest) {
    std::string head;
    char buf[4096];
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (head.size() > 16384) return false;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
      end = head.find("\r\n\r\n");
    }
    rest.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
    head.resize(end + 2);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto at = lower.find("\r\nsec-websocket-key:");
    if (at == std::string::npos) return false;
    auto from = at + std::strlen("\r\nsec-websocket-key:");
    auto to = head.find("\r\n", from);
    std::string key = head.substr(from, to - from);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        proto::websocket::acceptKey(key) + "\r\n\r\n";
    return SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) ==
           static_cast<int>(answer.size());
  }

  int dialTarget() const {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (t < 0 || ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (t >= 0) ::close(t);
      return -1;
    }
    int one = 1;
    ::setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return t;
  }

  // Client frames (masked) in `in` from `at` on: data payloads go to `out`, a ping's answer to
  // `reply`; false on a close frame or a broken frame.
  struct Deframer {
    std::uint64_t left = 0;
    std::uint8_t key[4] = {};
    std::size_t offset = 0;
    bool feed(std::vector<std::uint8_t>& in, std::size_t& at, std::vector<std::uint8_t>& out,
              std::vector<std::uint8_t>& reply) {
      using namespace proto::websocket;
      for (;;) {
        if (left > 0) {
          std::size_t n = std::min<std::uint64_t>(left, in.size() - at);
          if (n == 0) return true;
          std::size_t old = out.size();
          out.resize(old + n);
          maskCopy(out.data() + old, in.data() + at, n, key, offset);
          at += n;
          offset += n;
          left -= n;
          continue;
        }
        FrameHeader h;
        std::string why;
        auto r = parseFrameHeader(std::span(in).subspan(at), h, why);
        if (r == HeaderParse::kNeedMore) return true;
        if (r == HeaderParse::kBad || !h.masked) return false;
        if (h.opcode >= kClose) {
          if (in.size() - at < h.size + h.length) return true;  // the whole control frame first
          if (h.opcode == kClose) return false;
          if (h.opcode == kPing) {
            std::uint8_t hdr[kMaxFrameHeader];
            std::size_t hs = writeFrameHeader(hdr, true, kPong, h.length, nullptr);
            std::size_t old = reply.size();
            reply.insert(reply.end(), hdr, hdr + hs);
            reply.resize(old + hs + h.length);
            maskCopy(reply.data() + old + hs, in.data() + at + h.size, h.length, h.key);
          }
          at += h.size + h.length;
          continue;
        }
        at += h.size;
        left = h.length;
        std::memcpy(key, h.key, 4);
        offset = 0;
      }
    }
  };

  void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    std::vector<std::uint8_t> in;
    int t = -1;
    if (SSL_accept(ssl) == 1 && upgrade(ssl, in) && (t = dialTarget()) >= 0) pump(ssl, c, t, in);
    if (t >= 0) ::close(t);
    SSL_free(ssl);
    ::close(c);
  }

  void pump(SSL* ssl, int c, int t, std::vector<std::uint8_t> in) {
    using namespace proto::websocket;
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    ::fcntl(t, F_SETFL, ::fcntl(t, F_GETFL) | O_NONBLOCK);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Deframer deframer;
    std::size_t inAt = 0, upAt = 0, downAt = 0;
    std::vector<std::uint8_t> up, down, raw(kRead), buf(kRead);
    bool clientDone = false, targetDone = false, closeSent = false;
    for (int idle = 0; idle < 3;) {
      bool moved = false, clientIn = false, clientOut = false, targetIn = false, targetOut = false;
      // Client to target.
      if (!clientDone && up.size() == upAt) {
        up.clear();
        upAt = 0;
        if (inAt < in.size() && !deframer.feed(in, inAt, up, down)) clientDone = true;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inAt));
        inAt = 0;
        if (!clientDone && up.empty()) {
          int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n > 0) {
            in.insert(in.end(), buf.begin(), buf.begin() + n);
            moved = true;
          } else {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ)
              clientIn = true;
            else if (e == SSL_ERROR_WANT_WRITE)
              clientOut = true;
            else
              clientDone = true;
          }
        }
        if (clientDone) ::shutdown(t, SHUT_WR);
      }
      if (up.size() > upAt) {
        ssize_t n = ::write(t, up.data() + upAt, up.size() - upAt);
        if (n > 0) {
          upAt += static_cast<std::size_t>(n);
          moved = true;
        } else if (n < 0 && errno == EAGAIN) {
          targetOut = true;
        } else {
          break;
        }
        if (clientDone && upAt == up.size()) ::shutdown(t, SHUT_WR);
      }
      // Target to client.
      if (!targetDone && down.size() == downAt) {
        down.clear();
        downAt = 0;
        ssize_t n = ::read(t, raw.data(), raw.size());
        if (n > 0) {
          for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += kFrame) {
            std::size_t k = std::min(kFrame, static_cast<std::size_t>(n) - off);
            std::uint8_t hdr[kMaxFrameHeader];
            std::size_t hs = writeFrameHeader(hdr, true, kBinary, k, nullptr);
            down.insert(down.end(), hdr, hdr + hs);
            down.insert(down.end(), raw.begin() + static_cast<std::ptrdiff_t>(off),
                        raw.begin() + static_cast<std::ptrdiff_t>(off + k));
          }
          moved = true;
        } else if (n < 0 && errno == EAGAIN) {
          targetIn = true;
        } else {
          targetDone = true;
        }
      }
      if (targetDone && !closeSent && down.size() == downAt) {
        std::uint8_t close[] = {0x88, 0x02, 0x03, 0xe8};  // 1000, a normal close
        down.assign(close, close + sizeof close);
        downAt = 0;
        closeSent = true;
      }
      if (down.size() > downAt) {
        int n = SSL_write(ssl, down.data() + downAt, static_cast<int>(down.size() - downAt));
        if (n > 0) {
          downAt += static_cast<std::size_t>(n);
          moved = true;
        } else {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE)
            clientOut = true;
          else if (e == SSL_ERROR_WANT_READ)
            clientIn = true;
          else
            break;
        }
      }
      if (clientDone && targetDone && closeSent && down.size() == downAt) break;
      if (moved) {
        idle = 0;
        continue;
      }
      pollfd fds[2] = {
          {c, static_cast<short>((clientIn ? POLLIN : 0) | (clientOut ? POLLOUT : 0)), 0},
          {t, static_cast<short>((targetIn ? POLLIN : 0) | (targetOut ? POLLOUT : 0)), 0}};
      // Bounded: a peer silent for 30 s in a row ends the connection.
      int r = ::poll(fds, 2, 10000);
      if (r < 0 && errno != EINTR) break;
      if (r == 0) ++idle;
    }
    SSL_shutdown(ssl);
  }

  std::uint16_t target_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  int port = 0, target = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cert")
      cert = argv[i + 1];
    else if (a == "--key")
      key = argv[i + 1];
    else if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--target")
      target = std::atoi(argv[i + 1]);
  }
  if (cert.empty() || key.empty() || port <= 0 || port > 65535 || target <= 0 || target > 65535) {
    std::fprintf(stderr, "usage: bench_wss_front --cert FILE --key FILE --port N --target N\n");
    return 2;
  }
  try {
    BenchWssFront front(cert, key, static_cast<std::uint16_t>(port),
                        static_cast<std::uint16_t>(target));
    std::printf("bench front listening on %u\n", static_cast<unsigned>(front.port()));
    std::fflush(stdout);
    front.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
