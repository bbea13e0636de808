// The AmneziaWG device at run time: one peer session, a UDP socket made by the socket protector
// (the binding), the protocol's timers on the clock, and an interface of the stack as its tunnel
// side. Packets the stack sends on that interface are copied, handed to the device's own queue
// and sealed and sent from there (never under the stack lock); data the peer sends is opened and
// fed into the interface. Configured by UAPI text ("set" documents, checked whole before any of
// it applies) and read back by "get". Owned by its creator; destroying it closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/stack/device_interface.h"
#include "net/env.h"
#include "util/result.h"

namespace stack {
class LwipStack;
}

namespace engines::awg {

class awgRandom;

// Where the device's lines go: verbose events and errors. Either may be empty. Called without
// the device's locks held, from any thread.
struct awgLogger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

struct awgDeviceOptions {
  net::Env env;  // executor, clock and protector (the resolver is not used: endpoints are IPs)
  std::shared_ptr<stack::LwipStack> stack;
  std::vector<stack::InterfaceAddress> addresses;  // the tunnel's own addresses (IPv4)
  std::uint16_t mtu = 1280;
  awgLogger logger;
  awgRandom* rng = nullptr;  // null: the system's source; otherwise outlives the device
};

class awgDevice {
 public:
  // Staged packets waiting for a handshake, as WireGuard keeps them; older ones are dropped.
  static constexpr std::size_t kMaxStaged = 128;
  // Packets from the stack waiting for the device's queue to seal them.
  static constexpr std::size_t kMaxQueued = 4096;

  // Adds the tunnel interface to `stack`. The device is down and has no configuration.
  static util::Result<std::unique_ptr<awgDevice>> create(awgDeviceOptions options);
  ~awgDevice();
  awgDevice(const awgDevice&) = delete;
  awgDevice& operator=(const awgDevice&) = delete;

  // Applies one UAPI "set" document (key=value lines, without "set=1" and the closing blank
  // line). Nothing applies unless the whole document is valid; errors never carry a key.
  util::Result<void> IpcSet(std::string_view text);
  // The device's state as UAPI "get" lines (listen_port, public_key, endpoint,
  // last_handshake_time_sec/nsec, tx_bytes, rx_bytes, persistent_keepalive_interval,
  // allowed_ip, ...), each ending in a line feed. Private and preshared keys are left out: the
  // text is status, read by code that logs.
  std::string IpcGet() const;
  // Opens the binding and starts the timers; with a persistent keepalive a handshake starts at
  // once. Fails when the binding cannot be made.
  util::Result<void> Up();
  // Stops everything, removes the interface and zeroes the keys. Idempotent.
  void Close();

  // The tunnel side; null once closed.
  std::shared_ptr<stack::DeviceInterface> tunnel() const;

  struct Core;

 private:
  explicit awgDevice(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace engines::awg
