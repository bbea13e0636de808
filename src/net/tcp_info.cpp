#include "net/tcp_info.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace net {

int readTcpInfo(int fd, TcpInfoReading& out) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return errno;
  // An older kernel fills less: what it left out stays 0.
  out.state = info.tcpi_state;
  out.bytesSent = info.tcpi_bytes_sent;
  out.bytesRetrans = info.tcpi_bytes_retrans;
  out.bytesReceived = info.tcpi_bytes_received;
  out.dataSegsIn = info.tcpi_data_segs_in;
  return 0;
}

}  // namespace net
