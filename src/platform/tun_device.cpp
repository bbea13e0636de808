#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/log.h"

namespace platform {

namespace {

// The virtio header in front of every packet when offload is on (struct virtio_net_hdr; the
// kernel header does not compile as C++).
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);

util::Error sysError(std::string_view what) {
  return util::Error::fromCode(std::error_code(errno, std::system_category()), what);
}

// Stops writes of the core through it once closed, without touching the device.
class DeviceWriter final : public tun2socks::TunWriter {
 public:
  explicit DeviceWriter(std::weak_ptr<TunDevice> dev) : dev_(std::move(dev)) {}
  util::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (closed_.load()) return util::fail("tun writer closed");
    auto d = dev_.lock();
    if (!d) return util::fail("tun device closed");
    return d->write(packet);
  }
  bool SupportsSegmentation() const override {
    auto d = dev_.lock();
    return d && d->offload();
  }
  util::Result<std::size_t> WriteSegmented(std::span<const std::uint8_t> packet,
                                           std::uint16_t segmentSize) override {
    if (closed_.load()) return util::fail("tun writer closed");
    auto d = dev_.lock();
    if (!d) return util::fail("tun device closed");
    return d->writeSegmented(packet, segmentSize);
  }
  util::Result<void> Close() override {
    closed_.store(true);
    return {};
  }

 private:
  std::weak_ptr<TunDevice> dev_;
  std::atomic<bool> closed_{false};
};

}  // namespace

util::Result<std::shared_ptr<TunDevice>> TunDevice::open(const std::string& name, bool offload) {
  if (name.empty() || name.size() >= IFNAMSIZ) return util::fail("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::fail(sysError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    auto err = sysError("TUNSETIFF");
    ::close(fd);
    return util::fail(err);
  }
  if (offload) {
    // Segmentation offload: the applications' kernel hands over whole TCP bursts (up to 64 KiB)
    // in one read instead of one read per 1500-byte packet. Their checksums may be partial; the
    // stack does not check checksums of what comes from the TUN.
    unsigned long features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, features) != 0) {
      util::log::warn("tun: no segmentation offload", {{"err", sysError("TUNSETOFFLOAD").text()}});
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = sysError("eventfd");
    ::close(fd);
    return util::fail(err);
  }
  return std::shared_ptr<TunDevice>(new TunDevice(fd, ifr.ifr_name, wake, offload));
}

TunDevice::TunDevice(int fd, std::string name, int wakeFd, bool vnetHdr)
    : fd_(fd), name_(std::move(name)), wakeFd_(wakeFd), vnetHdr_(vnetHdr) {}

TunDevice::~TunDevice() {
  close();
  ::close(wakeFd_);
}

util::Result<std::size_t> TunDevice::write(std::span<const std::uint8_t> packet) {
  return writeSegmented(packet, 0);
}

util::Result<std::size_t> TunDevice::writeSegmented(std::span<const std::uint8_t> packet,
                                                    std::uint16_t segmentSize) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return util::fail("tun device closed");
  // With offload every packet carries a virtio header: "a plain, complete packet", or a joined
  // TCP segment with its checksum left partial for the kernel to finish per cut.
  virtio_net_hdr hdr{};
  if (segmentSize > 0) {
    if (!vnetHdr_ || packet.size() < 40) return util::fail("segmentation offload not available");
    constexpr std::uint8_t kNeedsCsum = 1, kGsoTcpV4 = 1;
    const std::uint16_t headers = static_cast<std::uint16_t>(20 + (packet[32] >> 4) * 4);
    hdr.flags = kNeedsCsum;
    hdr.gso_type = kGsoTcpV4;
    hdr.hdr_len = headers;  // the virtio header is little-endian, as this host
    hdr.gso_size = segmentSize;
    hdr.csum_start = 20;
    hdr.csum_offset = 16;
  }
  iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t n = vnetHdr_ ? ::writev(fd_, iov, 2) : ::write(fd_, packet.data(), packet.size());
    if (n >= 0) {
      if (vnetHdr_)
        n = n >= static_cast<ssize_t>(sizeof hdr) ? n - static_cast<ssize_t>(sizeof hdr) : 0;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // The interface queue is full: the packet is lost, as on a congested link.
    if (errno == EAGAIN) return util::fail("tun device busy");
    return util::fail(sysError("write to the tun device"));
  }
  return util::fail("tun device write interrupted");
}

void TunDevice::startReading(std::function<void(std::span<const std::uint8_t>)> onPacket,
                             std::function<void(const util::Error&)> onFailure) {
  handler_.store(std::make_shared<const PacketHandler>(std::move(onPacket)));
  failureHandler_.store(std::make_shared<const FailureHandler>(std::move(onFailure)));
  std::lock_guard lock(readerMu_);
  if (readerRunning_ && !readerEnded_.load()) return;  // the running reader takes the new handler
  if (reader_.joinable()) {
    // A stopped reader that has not been joined (stopped from its own thread) is on its way out.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  // A previous stop left its wake-up in the eventfd; a new reader must not see it.
  std::uint64_t pending;
  (void)!::read(wakeFd_, &pending, sizeof pending);
  const std::uint64_t gen = readerGen_.load();
  readerRunning_ = true;
  readerEnded_.store(false);
  reader_ = std::thread([this, gen] { readLoop(gen); });
}

void TunDevice::readLoop(std::uint64_t generation) {
  struct MarkEnded {
    std::atomic<bool>& ended;
    ~MarkEnded() { ended.store(true); }
  } markEnded{readerEnded_};
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  auto failure = fd < 0 ? std::optional<util::Error>(util::Error("the tun device is closed"))
                        : readUntilEnd(fd, generation);
  // A reader that stops without being asked to leaves the tunnel without packets: whoever runs
  // it must hear of it rather than find the tunnel silent.
  if (!failure || readerGen_.load() != generation) return;
  util::log::error("tun reader stopped", {{"err", failure->text()}});
  if (auto onFailure = failureHandler_.load(); onFailure && *onFailure) (*onFailure)(*failure);
}

std::optional<util::Error> TunDevice::readUntilEnd(int fd, std::uint64_t generation) {
  // A whole offloaded burst (up to 64 KiB of IP packet) after the virtio header.
  std::vector<std::uint8_t> buf(65536 + 256);
  const std::size_t skip = vnetHdr_ ? sizeof(virtio_net_hdr) : 0;
  auto running = [&] { return readerGen_.load() == generation; };
  while (running()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll the tun device " + name_);
    }
    if (fds[1].revents) return std::nullopt;
    if (fds[0].revents & POLLNVAL) return util::Error("the tun descriptor is no longer valid");
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      // The interface went away under the descriptor (deleted, or its namespace gone).
      return util::Error("the tun interface " + name_ + " is gone");
    }
    auto handler = handler_.load();
    // Drain what is ready, a bounded batch at a time, so a flood cannot starve the stop signal.
    for (int i = 0; i < 256 && running(); ++i) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > static_cast<ssize_t>(skip)) {
        if (handler && *handler) {
          (*handler)(
              std::span<const std::uint8_t>(buf.data() + skip, static_cast<std::size_t>(n) - skip));
        }
        // After a whole offloaded burst the next one is rarely queued yet: asking poll costs one
        // call where a read that finds nothing costs it too, and poll is needed anyway.
        if (n > 16384) break;
        continue;
      }
      if (n >= 0 && n <= static_cast<ssize_t>(skip) && n != 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return sysError("read the tun device " + name_);
      break;  // nothing more ready
    }
  }
  return std::nullopt;
}

void TunDevice::stopReading() {
  std::lock_guard lock(readerMu_);
  readerGen_.fetch_add(1);
  readerRunning_ = false;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void TunDevice::close() {
  stopReading();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::shared_ptr<tun2socks::TunWriter> TunDevice::writer() {
  // The device is always owned by a shared pointer (see open).
  return std::make_shared<DeviceWriter>(weak_from_this());
}

}  // namespace platform
