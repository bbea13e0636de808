#include "core/config/xray/carrier_send.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "net/tcp_info.h"
#include "net/tcp_socket.h"

namespace config::xray {

namespace {

util::Error sysError(int err, std::string_view what) {
  return util::Error::fromCode(std::error_code(err, std::generic_category()), std::string(what));
}

util::Error noSocket() {
  return util::Error::fromCode(std::make_error_code(std::errc::invalid_argument),
                               "carrier: the connection has no TCP socket");
}

// Reads under the connection's socket guard; nullopt: no socket, or it is closed.
template <typename F>
std::optional<util::Result<void>> onSocket(const std::shared_ptr<net::StreamConn>& conn, F f) {
  auto* sc = dynamic_cast<const net::TCPSocketConn*>(conn.get());
  if (sc == nullptr) return std::nullopt;
  util::Result<void> out;
  if (!sc->withSocket([&](int fd) { out = f(fd); })) return std::nullopt;
  return out;
}

util::Result<void> readInfo(int fd, net::TcpInfoReading& info) {
  if (int err = net::readTcpInfo(fd, info); err != 0)
    return util::fail(util::Error::wrap("TCP_INFO", sysError(err, "getsockopt")));
  return {};
}

util::Result<std::uint64_t> readQueue(int fd, unsigned long request, std::string_view name) {
  int n = 0;
  if (::ioctl(fd, request, &n) != 0)
    return util::fail(util::Error::wrap(std::string(name), sysError(errno, "ioctl")));
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

std::uint64_t diff(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

util::Result<xrayCarrierSend> xrayCarrierSendState(const std::shared_ptr<net::StreamConn>& conn) {
  xrayCarrierSend st;
  auto r = onSocket(conn, [&](int fd) -> util::Result<void> {
    net::TcpInfoReading info;
    if (auto ok = readInfo(fd, info); !ok) return ok;
    auto outq = readQueue(fd, SIOCOUTQ, "SIOCOUTQ");
    if (!outq) return util::fail(outq.error());
    auto unsent = readQueue(fd, SIOCOUTQNSD, "SIOCOUTQNSD");
    if (!unsent) return util::fail(unsent.error());
    st.key[0] = info.state;
    st.bytes[0] = *outq;
    st.bytes[1] = info.bytesSent >= info.bytesRetrans ? info.bytesSent - info.bytesRetrans : 0;
    st.acked = st.key[0] == kTcpClose || st.key[0] == kTcpFinWait2 || st.key[0] == kTcpTimeWait;
    st.empty = st.acked || *outq == 0;
    st.unsent = *unsent > 0;
    st.waitKnown = true;
    st.waits = *outq > 0;
    st.rx = info.bytesReceived;
    return {};
  });
  if (!r) return util::fail(noSocket());
  if (!*r) return util::fail(r->error());
  return st;
}

bool xrayCarrierSendMoved(const xrayCarrierSend& mark, const xrayCarrierSend& now) {
  if (mark.key != now.key) return true;
  for (std::size_t i = 0; i < mark.bytes.size(); ++i)
    if (diff(mark.bytes[i], now.bytes[i]) > 1023) return true;
  return false;
}

util::Result<void> xrayUplinkRxtControl(std::string_view network, std::string_view /*address*/,
                                        int fd) {
  if (network.substr(0, 3) != "tcp") return {};
  unsigned ms = kXrayUplinkRxtTimeoutMs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  return {};
}

util::Result<xrayAcklossSample> xrayAcklossSampleOf(const std::shared_ptr<net::StreamConn>& conn) {
  xrayAcklossSample s;
  auto r = onSocket(conn, [&](int fd) -> util::Result<void> {
    net::TcpInfoReading info;
    if (auto ok = readInfo(fd, info); !ok) return ok;
    auto inq = readQueue(fd, SIOCINQ, "SIOCINQ");
    if (!inq) return util::fail(inq.error());
    s.rx = info.bytesReceived;
    s.segsIn = info.dataSegsIn;
    s.nread = *inq;
    s.state = info.state;
    return {};
  });
  if (!r) return util::fail(noSocket());
  if (!*r) return util::fail(r->error());
  return s;
}

}  // namespace config::xray
