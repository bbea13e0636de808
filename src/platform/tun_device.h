// The TUN device (IFF_TUN, no packet information header): the runtime's pool reads it and hands
// each packet to the core on the thread that read it, and any thread may write packets back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "util/async.h"

#include "core/tun2socks/tun2socks.h"
#include "util/result.h"

namespace platform {

class TunDevice : public std::enable_shared_from_this<TunDevice> {
 public:
  // Opens (or creates) the interface `name` in the calling thread's network namespace. With
  // `offload`, the kernel may hand over TCP bursts of up to 64 KiB as one packet (segmentation
  // offload), which saves a read per 1500 bytes.
  static util::Result<std::shared_ptr<TunDevice>> open(const std::string& name,
                                                       bool offload = false);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }

  // Writes one packet; safe from any thread. Fails once the device is closed.
  util::Result<std::size_t> write(std::span<const std::uint8_t> packet);
  // With offload: one joined IPv4 TCP segment that the kernel cuts at `segmentSize` (0: an
  // ordinary packet).
  util::Result<std::size_t> writeSegmented(std::span<const std::uint8_t> packet,
                                           std::uint16_t segmentSize);
  bool offload() const { return vnetHdr_; }

  // Starts the one reader on `ex` (empty: the process's runtime). The descriptor is watched by
  // the executor's reactor, and every packet read is passed to `onPacket` on the pool thread that
  // read it, one batch of whatever the device has ready at a time, never two at once. Work the
  // packets start (a new flow's first steps) then runs on that thread too, without a wake-up of
  // another one. `onPacket` must not block. While a reader runs, a new call replaces its handlers
  // (from the next batch on) instead of starting a second reader. A reader that ends on its own
  // (the interface deleted, a read error) tells `onFailure` why, once, on a thread of its own
  // (outside the pool: whoever hears it may block); one stopped by stopReading or close does not.
  void startReading(std::function<void(std::span<const std::uint8_t>)> onPacket,
                    std::function<void(const util::Error&)> onFailure = {}, util::Executor ex = {});
  // Stops the reader and waits until no batch is being handed over (except from `onPacket`
  // itself, which may stop its own reader).
  void stopReading();
  // Stops reading and releases the descriptor. Idempotent.
  void close();

  // A TunWriter for the core over this device. Its Close stops writes through it only; the
  // device itself is closed by its owner.
  std::shared_ptr<tun2socks::TunWriter> writer();

 private:
  TunDevice(int fd, std::string name, bool vnetHdr);
  using PacketHandler = std::function<void(std::span<const std::uint8_t>)>;
  using FailureHandler = std::function<void(const util::Error&)>;
  struct Reader;  // one started reader: its descriptor on the reactor, its buffer, its end

  std::mutex mu_;  // guards fd_ against close while writing
  int fd_;
  const std::string name_;
  const bool vnetHdr_;              // every packet read or written carries a virtio header
  std::mutex readerMu_;             // start and stop of the reader
  std::shared_ptr<Reader> reader_;  // under readerMu_; the running or last reader
  std::atomic<std::shared_ptr<const PacketHandler>> handler_;
  std::atomic<std::shared_ptr<const FailureHandler>> failureHandler_;
};

}  // namespace platform
