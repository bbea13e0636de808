// The exported surface of the tunnel device package `tun2socks`, as the host sees it. The device
// itself lives beside this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/platerrors/platerrors.h"
#include "util/result.h"

namespace tun2socks {

// Implemented by the host: receives every packet that the core sends back to the interface.
class TunWriter {
 public:
  virtual ~TunWriter() = default;
  virtual util::Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  virtual util::Result<void> Close() = 0;
  // Segmentation offload: a writer that can take a joined TCP segment (cut by the kernel at
  // `segmentSize`) says so, and the device then hands it such segments.
  virtual bool SupportsSegmentation() const { return false; }
  virtual util::Result<std::size_t> WriteSegmented(std::span<const std::uint8_t> packet,
                                                   std::uint16_t segmentSize) {
    if (segmentSize == 0) return Write(packet);
    return util::fail("segmentation offload not supported");
  }
};

// Implemented by the host: told the new UDP verdict after each re-probe.
class UDPReprobeListener {
 public:
  virtual ~UDPReprobeListener() = default;
  virtual void OnUDPReprobed(bool udpSupported) = 0;
};

// The tunnel device, owned by the host through a shared pointer.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // Re-measures UDP through the proxy and returns the new verdict.
  virtual bool UpdateUDPSupport() = 0;
  // Hands one packet from the interface to the device; the bytes are copied.
  virtual util::Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
};

struct ConnectVorlaneTunnelResult {
  std::shared_ptr<tun2socks::Tunnel> Tunnel;
  platerrors::PlatformErrorRef Error;
};

}  // namespace tun2socks
