// The kernel's TCP_INFO readings this client uses, read from a TCP socket descriptor. Kept apart
// from everything that includes Asio: the kernel's struct tcp_info (with its byte counters) and
// glibc's older copy of it cannot meet in one translation unit.
#pragma once

#include <cstdint>

namespace net {

struct TcpInfoReading {
  std::uint32_t state = 0;          // tcpi_state
  std::uint64_t bytesSent = 0;      // tcpi_bytes_sent
  std::uint64_t bytesRetrans = 0;   // tcpi_bytes_retrans
  std::uint64_t bytesReceived = 0;  // tcpi_bytes_received
  std::uint32_t dataSegsIn = 0;     // tcpi_data_segs_in
};

// 0 on success, else the errno of getsockopt.
int readTcpInfo(int fd, TcpInfoReading& out);

}  // namespace net
