#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "util/log.h"
#include "util/runtime.h"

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
  return std::shared_ptr<TunDevice>(new TunDevice(fd, ifr.ifr_name, offload));
}

TunDevice::TunDevice(int fd, std::string name, bool vnetHdr)
    : fd_(fd), name_(std::move(name)), vnetHdr_(vnetHdr) {}

TunDevice::~TunDevice() {
  close();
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

// --- the reading side

// One started reader. A duplicate of the descriptor is registered with the executor's reactor, so
// a stop takes the reader off the reactor without touching the descriptor that writers use.
// Readiness is edge-triggered there: a batch reads until the device has nothing left before it
// asks again, and asks with a read (which the reactor tries at once when the device became
// readable meanwhile), never with a bare wait that could miss such an edge.
struct TunDevice::Reader : std::enable_shared_from_this<Reader> {
  // Packets handed over per batch before other work of the pool gets its turn.
  static constexpr int kBatch = 256;

  // `dupFd` < 0: a reader that failed to start; it only reports why.
  Reader(TunDevice& d, const util::Executor& e, int dupFd) : dev(d), ex(e), fd(dupFd) {
    if (fd >= 0) {
      sd.emplace(e, fd);
      buf.resize(65536 + 256);
    }
  }

  // The completion of the reader's next read: a continuation of the batch that asked for it, so
  // when the device is ready at once it runs on that batch's thread instead of waking another.
  struct OnRead {
    std::shared_ptr<Reader> self;
    void operator()(const boost::system::error_code& ec, std::size_t n) const {
      self->batch(ec, n);
    }
    friend bool asio_handler_is_continuation(OnRead*) { return true; }
  };

  // Under mu, not stopped.
  void armLocked() { sd->async_read_some(boost::asio::buffer(buf), OnRead{shared_from_this()}); }

  // One batch: the packet the reactor read (`first` bytes; 0 when the previous batch stopped at
  // its bound), then whatever else is ready, up to kBatch.
  void batch(const boost::system::error_code& ec, std::size_t first) {
    {
      std::lock_guard lock(mu);
      if (stopped.load()) return;
      ++batches;
    }
    const Reader* outer = batchOf;
    batchOf = this;
    std::optional<util::Error> failure;
    bool more = false;
    if (ec) {
      if (ec != boost::asio::error::operation_aborted) failure = readFailure(ec);
    } else {
      auto handler = dev.handler_.load();
      const std::size_t skip = dev.vnetHdr_ ? sizeof(virtio_net_hdr) : 0;
      auto deliver = [&](std::size_t n) {
        if (n > skip && handler && *handler) {
          (*handler)(std::span<const std::uint8_t>(buf.data() + skip, n - skip));
        }
      };
      deliver(first);
      more = true;
      for (int i = first > 0 ? 1 : 0; i < kBatch && !stopped.load(); ++i) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) {
          deliver(static_cast<std::size_t>(n));  // a short or empty read carries no packet
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          more = false;
        } else {
          failure = readFailure(boost::system::error_code(errno, boost::system::system_category()));
          more = false;
        }
        break;
      }
    }
    batchOf = outer;
    std::lock_guard lock(mu);
    --batches;
    if (!stopped.load() && !failure && !ec) {
      if (more) {
        // The device still has packets: the rest comes after what else waits in the pool.
        boost::asio::post(ex, [self = shared_from_this()] { self->batch({}, 0); });
      } else {
        armLocked();
      }
    } else if (!stopped.load() && failure) {
      endLocked(*failure);
    }
    idle.notify_all();
  }

  util::Error readFailure(const boost::system::error_code& ec) const {
    if (ec == boost::asio::error::eof || ec.value() == EBADFD) {
      // The interface went away under the descriptor (deleted, or its namespace gone).
      return util::Error("the tun interface " + dev.name_ + " is gone");
    }
    if (ec.value() == EBADF) return util::Error("the tun descriptor is no longer valid");
    return util::Error::fromCode(std::error_code(ec.value(), std::system_category()),
                                 "read the tun device " + dev.name_);
  }

  // Under mu: the reader ended on its own. Whoever runs it must hear of it rather than find the
  // tunnel silent; they hear it on a thread of their own, as they may stop the tunnel from there.
  void endLocked(const util::Error& why) {
    ended.store(true);
    util::log::error("tun reader stopped", {{"err", why.text()}});
    auto onFailure = dev.failureHandler_.load();
    if (onFailure && *onFailure) {
      failureThread = std::thread([onFailure, why] { (*onFailure)(why); });
    }
  }

  // Ends the reader: no batch starts after it, and one under way on another thread is waited for.
  void stop() {
    std::thread failed;
    {
      std::unique_lock lock(mu);
      stopped.store(true);
      if (batchOf != this) idle.wait(lock, [&] { return batches == 0; });
      boost::system::error_code ignored;
      if (sd) sd->close(ignored);  // the read waiting on the reactor ends as aborted
      failed = std::move(failureThread);
    }
    if (failed.joinable()) {
      if (failed.get_id() == std::this_thread::get_id()) {
        failed.detach();  // the failure handler stopped its own reader
      } else {
        failed.join();
      }
    }
  }

  ~Reader() {
    if (failureThread.joinable()) failureThread.detach();
  }

  TunDevice& dev;  // used only while not stopped: a stop waits for the batch under way
  const util::Executor ex;
  const int fd;  // sd's; read by the batches, closed only once none runs
  std::optional<boost::asio::posix::stream_descriptor> sd;
  std::vector<std::uint8_t> buf;  // a whole offloaded burst (64 KiB) after the virtio header
  std::mutex mu;                  // sd's calls, the batch count, the failure thread
  std::condition_variable idle;
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};  // left on its own, after a failure
  int batches = 0;                 // under mu
  std::thread failureThread;       // under mu
  // The reader whose batch this thread is running, if any.
  static thread_local const Reader* batchOf;
};

thread_local const TunDevice::Reader* TunDevice::Reader::batchOf = nullptr;

void TunDevice::startReading(std::function<void(std::span<const std::uint8_t>)> onPacket,
                             std::function<void(const util::Error&)> onFailure, util::Executor ex) {
  handler_.store(std::make_shared<const PacketHandler>(std::move(onPacket)));
  failureHandler_.store(std::make_shared<const FailureHandler>(std::move(onFailure)));
  if (!ex) ex = util::Runtime::global().executor();
  std::shared_ptr<Reader> previous;
  {
    std::lock_guard lock(readerMu_);
    if (reader_ && !reader_->stopped.load() && !reader_->ended.load()) {
      return;  // the running reader takes the new handlers
    }
    previous = std::move(reader_);
    int fd = -1;
    std::optional<util::Error> failure;
    {
      std::lock_guard devLock(mu_);
      if (fd_ < 0) {
        failure = util::Error("the tun device is closed");
      } else if (fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); fd < 0) {
        failure = sysError("dup the tun device");
      }
    }
    reader_ = std::make_shared<Reader>(*this, ex, fd);
    std::lock_guard readerLock(reader_->mu);
    if (failure) {
      reader_->endLocked(*failure);
    } else {
      reader_->armLocked();
    }
  }
  // An ended reader is on its way out: its failure thread is joined (unless this is that thread).
  if (previous) previous->stop();
}

void TunDevice::stopReading() {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(readerMu_);
    reader = reader_;
  }
  if (reader) reader->stop();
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
