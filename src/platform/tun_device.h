// The TUN device (IFF_TUN, no packet information header): one reader thread hands each packet
// to the core, and any thread may write packets back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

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

  // Starts the one reader: every packet read is passed to `onPacket` on the reader thread, in
  // batches of whatever the device has ready. While a reader runs, a new call replaces its
  // handlers (from the next batch on) instead of starting a second reader. A reader that ends
  // on its own (the interface deleted, a read error) tells `onFailure` why, once, on its thread;
  // one stopped by stopReading or close does not.
  void startReading(std::function<void(std::span<const std::uint8_t>)> onPacket,
                    std::function<void(const util::Error&)> onFailure = {});
  // Stops the reader and waits for it (not from the reader thread itself).
  void stopReading();
  // Stops reading and releases the descriptor. Idempotent.
  void close();

  // A TunWriter for the core over this device. Its Close stops writes through it only; the
  // device itself is closed by its owner.
  std::shared_ptr<tun2socks::TunWriter> writer();

 private:
  TunDevice(int fd, std::string name, int wakeFd, bool vnetHdr);
  using PacketHandler = std::function<void(std::span<const std::uint8_t>)>;
  using FailureHandler = std::function<void(const util::Error&)>;
  // Why the reader ended on its own; empty when it was stopped.
  std::optional<util::Error> readUntilEnd(int fd, std::uint64_t generation);
  void readLoop(std::uint64_t generation);

  std::mutex mu_;  // guards fd_ against close while writing
  int fd_;
  const std::string name_;
  const int wakeFd_;
  const bool vnetHdr_;   // every packet read or written carries a virtio header
  std::mutex readerMu_;  // start and stop of the reader thread
  std::thread reader_;
  // The reader runs while the generation is the one it was started with; a stop moves it on.
  std::atomic<std::uint64_t> readerGen_{0};
  bool readerRunning_ = false;            // under readerMu_
  std::atomic<bool> readerEnded_{false};  // the reader left its loop on its own (an error)
  std::atomic<std::shared_ptr<const PacketHandler>> handler_;
  std::atomic<std::shared_ptr<const FailureHandler>> failureHandler_;
};

}  // namespace platform
