// One device build of the "awg" form: the in-tunnel stack (an interface of the process's stack
// with the tunnel's addresses, MTU and DNS servers), the device on it configured from the form's
// UAPI text with the peer endpoint resolved outside the tunnel, and the closer that ends them.
// Also the handshake helpers the form and its re-dials use, the peer endpoint resolution with its
// process-wide memories, and the process-wide registry of private keys that have a device.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/awg/config.h"
#include "core/config/awg/device_log.h"
#include "core/config/awg/summary.h"
#include "engines/awg/device.h"
#include "net/env.h"
#include "util/async.h"
#include "util/result.h"

namespace config::awg {

// The in-tunnel network stack of one device.
struct awgNetstack {
  std::shared_ptr<stack::LwipStack> stack;  // the process's stack (shared with the TUN)
  std::vector<boost::asio::ip::address_v4> addresses;
  std::vector<boost::asio::ip::address_v4> dns;
  std::uint16_t mtu = 1280;
  std::size_t tcpBufferKiB = 512;
  std::shared_ptr<stack::DeviceInterface> iface() const;
  std::weak_ptr<engines::awg::awgDevice> device;
  // Resolves `host` through the tunnel's DNS servers.
  util::Task<util::Result<std::vector<boost::asio::ip::address_v4>>> lookup(
      std::string host, util::Clock& clock, util::Duration timeout) const;
};

// Ends a build once: gives a registry claim back when it holds one, else closes the device.
struct awgCloser {
  std::once_flag once;
  std::shared_ptr<engines::awg::awgDevice> dev;
  std::function<void()> release;
  void Close();
};

struct awgBuild {
  std::shared_ptr<engines::awg::awgDevice> dev;
  std::shared_ptr<awgNetstack> tnet;
  std::shared_ptr<awgCloser> closer;
  std::string firstHop;  // the peer endpoint as dialed
  awgSummary summary;
  std::string resolvedHost;      // the endpoint's host name when it was one
  std::string resolvedEndpoint;  // the IP:port it resolved to
  std::shared_ptr<awgUplinkNote> uplink;
  std::shared_ptr<awgLoggerNoted> logger;
};

// Overwrites the configuration's private, preshared and header-protection keys (a copy going out
// of use keeps no secret in freed memory).
void awgWipeSecrets(awgConfig& cfg);

// Where a build's lines go (the route log by default).
using awgLineSink = std::function<void(std::string_view)>;

// Builds a device for `cfg`: in-tunnel stack, device, UAPI text with the resolved endpoint, the
// pass-through keys, up. `openFlows` picks the TCP buffer size; `lastKnown` is the endpoint the
// peer's name resolved to before (used when it does not resolve now).
util::Task<util::Result<awgBuild>> buildAWGDevice(awgConfig cfg, std::int64_t openFlows,
                                                  std::string lastKnown, net::Env env,
                                                  awgLineSink sink);

// The peer endpoint as an IP endpoint: an IP literal as is, a name through `resolver`, else the
// last-known IP with the endpoint's port (logged), else an error.
util::Task<util::Result<std::string>> awgResolveEndpoint(std::string endpoint,
                                                         std::string lastKnown, net::Env env,
                                                         awgLineSink sink);

// The last completed handshake from the device's get text, and whether there was one.
std::optional<std::chrono::system_clock::time_point> awgLastHandshake(
    const engines::awg::awgDevice& dev);
// Polls the device until a handshake completed after `since` (default: any), for `limit`.
util::Task<bool> awgWaitHandshake(std::shared_ptr<engines::awg::awgDevice> dev, util::Clock& clock,
                                  util::Duration limit,
                                  util::Duration poll = std::chrono::milliseconds(150),
                                  std::optional<std::chrono::system_clock::time_point> since = {});
// Sends one datagram into the tunnel so that the device starts a handshake.
bool awgKickHandshake(const awgNetstack& tnet, const awgConfig& cfg);

// The process-wide memories: names resolved in the tunnel (300 s) and the last IP endpoint each
// peer host name resolved to.
struct awgNameCache {
  static awgNameCache& process();
  std::optional<boost::asio::ip::address_v4> get(const std::string& host, util::TimePoint now);
  void put(const std::string& host, boost::asio::ip::address_v4 ip, util::TimePoint now);
  void drop(const std::string& host);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<boost::asio::ip::address_v4, util::TimePoint>> entries_;
};
struct awgResolvedEndpoints {
  static awgResolvedEndpoints& process();
  std::string get(const std::string& host);
  void put(const std::string& host, const std::string& endpoint);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Devices by private key, shared by the standalone form and the pool's AWG legs: one device per
// key. Entries are named by a hash of the key, never by the key.
class awgKeyRegistry {
 public:
  static awgKeyRegistry& process();
  // The build an AWG leg of the pool runs for `key`, claimed once more, if any. A standalone
  // build is never ridden: its successor builds its own device and the old one goes with the
  // old transport.
  std::optional<awgBuild> ride(const std::string& key);
  // Registers `b` for `key` with one claim (replacing an older entry); its closer gives the
  // claim back and closes the device with the last one.
  void add(const std::string& key, awgBuild& b, bool leg = false);
  std::size_t claims(const std::string& key);

 private:
  struct Entry {
    awgBuild build;
    int claims = 0;
    bool leg = false;
    std::uint64_t serial = 0;
  };
  void release(const std::string& id, std::uint64_t serial,
               const std::shared_ptr<engines::awg::awgDevice>& dev);
  std::uint64_t nextSerial_ = 0;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};
std::string awgKeyId(const std::string& privateKey);

}  // namespace config::awg
