// Our device against wireguard-go with wireguard-tools' peer set-up, in a closed server
// namespace: nginx, a UDP echo and dnsmasq on the server's tunnel address. The handshake, a page
// and a 50 MB file through a TCP connection dialed on the device's interface, UDP echo, a name
// resolved by the in-tunnel DNS client, rekeying after the peer restarts (our side noticing, and
// the restarted peer initiating), counters and the last handshake through UAPI get, and a peer's
// connection to an address behind the client that gets nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/config/awg/config.h"
#include "core/config/awg/uapi.h"
#include "core/stack/lwip_stack.h"
#include "core/stack/tcp_conn.h"
#include "e2e/netns.h"
#include "e2e/wireguard_go.h"
#include "engines/awg/device.h"
#include "engines/awg/noise.h"
#include "engines/awg/tunnel_dns.h"
#include "util/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace cfg = config::awg;
namespace eng = engines::awg;
namespace asio = boost::asio;

using e2e::kClientPriv;
using e2e::kPsk;
using e2e::kServerPriv;
// Runs the device in one network namespace and its peer, with nginx, dnsmasq and a UDP echo, in
// another, joined by a veth pair. SetUp starts the peer first, because its interface carries the
// tunnel address the services use, and then creates the runtime and the stack. A test calls
// startDevice, drives traffic through the device's tunnel interface with coroutines awaited by
// runOn, and judges the outcome by the payload, the log lines and the values read back by
// getValue. startPeer can be called again to replace the peer while the device keeps running.
constexpr const char* kServerVeth = "10.201.0.2";
constexpr const char* kAppVeth = "10.201.0.1";
// The address inside the tunnel, reachable by the client just through the device; the veth
// addresses above carry the encrypted packets.
constexpr const char* kServerTunnel = "10.77.0.2";
constexpr std::uint16_t kWgPort = 51820;
// 50 shifted left by 20 is 52,428,800 bytes. httpGet also derives its limit on reads from this.
constexpr std::size_t kBigSize = 50u << 20;

std::string hexKey(const char* b64) {
  return *cfg::awgKeyHex(b64);
}
// Two lowercase digits for each byte, so 32 digest bytes give 64 characters; a byte of 10 becomes
// 0a. The buffer's third char holds the terminating zero.
std::string sha256Hex(const std::vector<std::uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// Blocks the calling thread until the task ends or the limit passes. An empty optional means the
// time ran out; the task is not cancelled then and may go on running, so what it uses must outlive
// this call. An exception from the task is rethrown by get().
template <typename T>
std::optional<T> runOn(util::Executor ex, util::Task<T> task, std::chrono::seconds limit) {
  auto f = asio::co_spawn(ex, std::move(task), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// A UDP echo on the server's tunnel address, port 7.
class UdpEcho {
 public:
  // Linux ties a network namespace to the thread, so the socket is made on a thread of its own and
  // the test's thread stays where it was. The constructor returns after the bind attempt, so ok()
  // is settled by then. The namespace object must outlive this one.
  explicit UdpEcho(const e2e::NetNs& ns) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, &ns, &bound] {
      e2e::EnterNs in(ns);
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7);
      ::inet_pton(AF_INET, kServerTunnel, &a.sin_addr);
      // A failed entry into the namespace counts as a failed bind. The loop runs in either case,
      // until the destructor stops it.
      bound.set_value(in.ok() && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
      while (!stop_.load()) {
        // The 100 ms limit lets the loop look at stop_ again even when no datagram arrives.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Errors and empty datagrams get no answer.
        if (n > 0)
          ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
      }
      ::close(fd_);
    });
    ok_ = ready.get();
  }
  // The join takes up to about one poll period, and it must come before thread_ is destroyed,
  // since destroying a joinable std::thread ends the process.
  ~UdpEcho() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  // Assigned in the constructor's body, when the members declared below already have their initial
  // values, so the thread does not see them uninitialised.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  bool ok_ = false;
};

class AWGDeviceE2ETest : public ::testing::Test {
 protected:
  // A skip leaves early with most members still null, and gtest calls TearDown even so, which is
  // why TearDown tests the pointers it follows.
  void SetUp() override {
    if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
    for (const char* tool : {"wireguard-go", "wg", "nginx", "dnsmasq", "curl"}) {
      if (e2e::sh(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
      }
    }
    // Comes before startPeer, which derives the client's public key.
    eng::awgCryptoInit();
    app_ = std::make_unique<e2e::NetNs>("awgapp");
    server_ = std::make_unique<e2e::NetNs>("awgsrv");
    ASSERT_TRUE(e2e::linkVeth(*app_, "awga", std::string(kAppVeth) + "/24", *server_, "awgs",
                              std::string(kServerVeth) + "/24"));
    // Linux limits interface names to 15 characters. The remainder keeps this one to at most nine:
    // process 1234567 gives awgd34567.
    ifname_ = "awgd" + std::to_string(::getpid() % 100000);
    // Has to precede dnsmasq and the echo, which bind to the tunnel address that startPeer
    // assigns.
    startPeer(false);

    dir_ = "/tmp/awg-e2e-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/index.html") << "<html>through the awg device</html>\n";
    // Random content makes a lost, repeated or swapped piece show up in the hash. The copy in
    // memory is what the download is compared with.
    big_.resize(kBigSize);
    {
      std::ifstream rnd("/dev/urandom", std::ios::binary);
      rnd.read(reinterpret_cast<char*>(big_.data()), static_cast<std::streamsize>(big_.size()));
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx starts.
    std::ofstream(dir_ + "/www/big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(big_.data()),
               static_cast<std::streamsize>(big_.size()));
    // One process in the foreground lets PeerProcess own nginx directly. The temporary paths lie
    // under dir_, so they go away with it, and the notice level is needed for the start-up line
    // awaited below.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << dir_ << "/nginx.pid;\n"
        << "error_log stderr notice;\nevents { worker_connections 256; }\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << dir_ << "/body;\n"
        << "  proxy_temp_path " << dir_ << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fcgi;\n"
        << "  scgi_temp_path " << dir_ << "/scgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
        << "  server { listen 80; root " << dir_ << "/www; }\n}\n";
    nginx_ = std::make_unique<testing_support::PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", server_->name(), "nginx", "-p", dir_, "-c",
                                 dir_ + "/nginx.conf", "-e", "stderr"});
    ASSERT_TRUE(nginx_->waitForOutput("getrlimit(RLIMIT_NOFILE)", 10s)) << nginx_->output();
    // Answers web.awg.test from its own command line and has no upstream to ask, so the lookup
    // does not depend on outside DNS. The query log is what the test later searches for the
    // question.
    dnsmasq_ = std::make_unique<testing_support::PeerProcess>(std::vector<std::string>{
        "ip", "netns", "exec", server_->name(), "dnsmasq", "--no-daemon", "--no-resolv",
        "--no-hosts", "--conf-file=/dev/null", "--log-queries", "--port=53",
        std::string("--listen-address=") + kServerTunnel, "--bind-interfaces", "--pid-file",
        "--log-facility=-", "--user=root", "--address=/web.awg.test/10.77.0.2"});
    ASSERT_TRUE(dnsmasq_->waitForOutput("started, version", 10s)) << dnsmasq_->output();
    echo_ = std::make_unique<UdpEcho>(*server_);
    ASSERT_TRUE(echo_->ok());

    runtime_ = std::make_unique<util::Runtime>(4);
    auto st = stack::NewLWIPStack(runtime_->executor(), runtime_->clock());
    ASSERT_TRUE(st) << st.error().text();
    stack_ = *st;
  }

  // The device goes first because it uses the stack, and both are closed while the runtime can
  // still run their handlers. The echo's thread is joined here, before the namespace it refers to
  // is destroyed.
  void TearDown() override {
    if (device_) device_->Close();
    device_.reset();
    if (stack_) stack_->Close();
    if (runtime_) runtime_->stop();
    echo_.reset();
    dnsmasq_.reset();
    nginx_.reset();
    wg_.reset();
    // Empty when SetUp skipped before choosing a directory.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // wireguard-go with the server's keys; `initiates`: it knows our endpoint and keeps the link
  // alive, so it starts the handshake itself.
  void startPeer(bool initiates) {
    // The old peer is released before the new one is built, because both use the same interface
    // name.
    wg_.reset();
    wg_ = std::make_unique<e2e::WireguardGo>(*server_, ifname_);
    ASSERT_TRUE(wg_->ready()) << wg_->output();
    // wireguard-tools sets the peer up, as an administrator would.
    const std::string keyFile = "/tmp/awg-e2e-key-" + std::to_string(::getpid());
    // The wg tool reads keys from files, not from its arguments. Both files are removed before the
    // result is checked, so a failed command does not leave them behind.
    std::ofstream(keyFile) << kServerPriv << "\n";
    std::ofstream(keyFile + ".psk") << kPsk << "\n";
    // The second allowed range makes wireguard-go accept packets for addresses behind the client
    // and send them to this peer; the last test relies on it.
    std::string wg = "ip netns exec " + server_->name() + " wg set " + ifname_ + " listen-port " +
                     std::to_string(kWgPort) + " private-key " + keyFile + " peer " +
                     clientPubB64() + " preshared-key " + keyFile + ".psk" +
                     " allowed-ips 10.77.0.1/32,192.168.1.0/24";
    // Needs a running device, since the endpoint holds the port it listens on. Without an endpoint
    // the peer cannot start a handshake and has to wait for ours.
    if (initiates) {
      wg += " endpoint " + std::string(kAppVeth) + ":" + ourPort() + " persistent-keepalive 1";
    }
    const int rc = e2e::sh(wg);
    std::filesystem::remove(keyFile);
    std::filesystem::remove(keyFile + ".psk");
    ASSERT_EQ(rc, 0);
    // The address and the routes belong to the interface, so they are set again on each start.
    ASSERT_TRUE(server_->ip("addr add 10.77.0.2/24 dev " + ifname_));
    ASSERT_TRUE(server_->ip("link set " + ifname_ + " up"));
    ASSERT_TRUE(server_->ip("route add 192.168.1.0/24 dev " + ifname_));
  }

  // Base64 in groups of three bytes. The 32 bytes make eleven groups and 44 characters; the last
  // group starts at byte 30 and holds two bytes, so the text ends in a single equals sign.
  std::string clientPubB64() {
    auto pub = eng::awgIdentity::fromPrivate(*cfg::awgKeyBytes(kClientPriv)).pub;
    static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < 32; i += 3) {
      // Packs the group into 24 bits, with zeros for a missing byte; each output character then
      // takes six bits from the top down.
      std::uint32_t v =
          pub[i] << 16 | (i + 1 < 32 ? pub[i + 1] << 8 : 0) | (i + 2 < 32 ? pub[i + 2] : 0);
      out += t[v >> 18 & 63];
      out += t[v >> 12 & 63];
      out += i + 1 < 32 ? t[v >> 6 & 63] : '=';
      out += i + 2 < 32 ? t[v & 63] : '=';
    }
    return out;
  }
  std::string ourPort() { return device_ ? getValue("listen_port") : "0"; }

  // Our device from the form's configuration and its UAPI text, brought up in the app namespace.
  void startDevice(const cfg::Json& extra = cfg::Json::object()) {
    // The defaults have no persistent keepalive, so the handshake waits until there is traffic to
    // send.
    cfg::Json doc = {{"privateKey", kClientPriv},
                     {"address", {"10.77.0.1/32"}},
                     {"dns", {kServerTunnel}},
                     {"peers",
                      {{{"publicKey", e2e::awgPubHex(kServerPriv)},
                        {"presharedKey", kPsk},
                        {"endpoint", std::string(kServerVeth) + ":" + std::to_string(kWgPort)},
                        {"allowedIps", {"10.77.0.0/24"}}}}}};
    // Replaces whole top-level keys. A caller that changes one field of the peer must therefore
    // give the complete peers list, as the keepalive tests do.
    doc.update(extra);
    auto c = cfg::parseAWGConfigJSON(doc.dump());
    ASSERT_TRUE(c) << c.error().text();
    auto text = cfg::awgIPC(*c);
    ASSERT_TRUE(text) << text.error().text();

    eng::awgDeviceOptions o;
    o.env = net::Env{runtime_->executor(), &runtime_->clock(), &protector_, nullptr};
    o.stack = stack_;
    o.addresses = {{asio::ip::make_address_v4("10.77.0.1")}};
    o.mtu = 1420;
    // The text is copied, because the view belongs to the caller, and the lock is needed because
    // the device logs from the runtime's threads while a test searches the lines.
    o.logger.verbose = [this](std::string_view l) {
      std::lock_guard lock(linesMu_);
      lines_.emplace_back(l);
    };
    // Errors go to the same list, so logged() finds a message whichever level it came from.
    o.logger.error = o.logger.verbose;
    auto d = eng::awgDevice::create(std::move(o));
    ASSERT_TRUE(d) << d.error().text();
    device_ = std::move(*d);
    // Keys, peer and endpoint are in place before the device comes up.
    ASSERT_TRUE(device_->IpcSet(*text));
    e2e::EnterNs in(*app_);  // the binding's socket is made in the app namespace
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(device_->Up());
  }

  // Returns the value of the first line with this key, or an empty string if there is none. With a
  // single peer the first match is enough. Callers that pass the result to stoull need the key to
  // be present, as an empty string makes it throw.
  std::string getValue(const std::string& key) {
    const std::string text = device_->IpcGet();
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // The equals sign is part of the comparison, so a key does not match a longer one that
      // begins alike: rx_bytes finds rx_bytes=120 and yields 120.
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "";
  }

  // Waits (bounded) until the last handshake differs from `before`.
  bool waitHandshakeAfter(const std::string& before, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string now =
          getValue("last_handshake_time_sec") + "." + getValue("last_handshake_time_nsec");
      // A stamp of 0.0 means no handshake has completed yet, so it does not count as a change,
      // whatever the caller passed.
      if (now != "0.0" && now != before) return true;
      std::this_thread::sleep_for(20ms);  // polling the device's state, as awgWaitHandshake does
    }
    return false;
  }
  std::string handshakeStamp() {
    return getValue("last_handshake_time_sec") + "." + getValue("last_handshake_time_nsec");
  }

  // GET `path` from nginx through the tunnel: the body, or why not.
  util::Result<std::vector<std::uint8_t>> httpGet(const std::string& path) {
    auto iface = device_->tunnel();
    // The interface and the path are parameters, not captures, so the coroutine's own frame holds
    // them and stays valid if runOn gives up first.
    auto task = [](std::shared_ptr<stack::DeviceInterface> i,
                   std::string p) -> util::Task<util::Result<std::vector<std::uint8_t>>> {
      auto ctx = util::Context::background();
      stack::TcpEndpoint to(asio::ip::make_address_v4(kServerTunnel), 80);
      auto conn = co_await i->DialTcp(ctx, to);
      if (!conn) co_return util::fail(conn.error());
      // HTTP/1.0 without keep-alive makes nginx close the connection after the body, and that
      // close is how the read loop learns the end.
      const std::string req = "GET " + p + " HTTP/1.0\r\nHost: web.awg.test\r\n\r\n";
      std::vector<std::uint8_t> reqBytes(req.begin(), req.end());
      auto w = co_await (*conn)->Write(reqBytes);
      if (!w) co_return util::fail(w.error());
      std::vector<std::uint8_t> all, buf(65536);
      // A bound instead of an endless loop: 52,428,800 / 512 + 1000 is 103,400 reads, enough for
      // the large file even if reads average little more than 512 bytes.
      for (std::size_t round = 0; round < (kBigSize / 512) + 1000; ++round) {
        auto r = co_await (*conn)->Read(buf);
        if (!r) co_return util::fail(r.error());
        if (*r == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      // Just the first 4096 bytes are searched for the end of the headers, which spares copying
      // the large body into a string.
      const std::string head(all.begin(), all.begin() + std::min<std::size_t>(all.size(), 4096));
      const auto end = head.find("\r\n\r\n");
      // nginx names HTTP/1.1 in its status line even when the request was 1.0.
      if (head.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos) {
        co_return util::fail("not a 200 answer: " + head.substr(0, 40));
      }
      // The four extra bytes are the blank line that separates the headers from the body.
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end + 4));
      co_return all;
    };
    auto r = runOn(runtime_->executor(), task(iface, path), 120s);
    // Tells the outer timeout apart from an error inside the fetch, which is passed on below.
    if (!r) return util::fail("the fetch did not finish");
    return std::move(*r);
  }

  // Searches everything logged since the device started, not just lines added after the last step.
  bool logged(std::string_view part) {
    std::lock_guard lock(linesMu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first and therefore destroyed last, after the processes and the echo that live in
  // these namespaces.
  std::unique_ptr<e2e::NetNs> app_, server_;
  std::string ifname_, dir_;
  std::unique_ptr<e2e::WireguardGo> wg_;
  std::unique_ptr<testing_support::PeerProcess> nginx_, dnsmasq_;
  std::unique_ptr<UdpEcho> echo_;
  std::vector<std::uint8_t> big_;
  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<stack::LwipStack> stack_;
  // The device gets a pointer to this through its environment, so it is declared before device_
  // and outlives it.
  net::SocketProtector protector_;
  std::unique_ptr<eng::awgDevice> device_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

TEST_F(AWGDeviceE2ETest, CarriesAPageAFileUDPAndDNSAndReportsThroughGet) {
  startDevice({{"peers",
                {{{"publicKey", e2e::awgPubHex(kServerPriv)},
                  {"presharedKey", kPsk},
                  {"endpoint", std::string(kServerVeth) + ":" + std::to_string(kWgPort)},
                  {"allowedIps", {"10.77.0.0/24"}},
                  {"persistentKeepalive", 25}}}}});
  // The persistent keepalive starts the handshake at once; it completes within the build wait.
  ASSERT_TRUE(waitHandshakeAfter("0.0", 3000ms)) << wg_->output();

  auto page = httpGet("/index.html");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(std::string(page->begin(), page->end()), "<html>through the awg device</html>\n");

  auto big = httpGet("/big.bin");
  ASSERT_TRUE(big) << big.error().text();
  // Checked apart from the hash, so a failure shows whether data is missing or altered.
  EXPECT_EQ(big->size(), kBigSize);
  EXPECT_EQ(sha256Hex(*big), sha256Hex(big_));

  // UDP echo from a socket on the interface.
  auto sock = device_->tunnel()->ListenUdp();
  ASSERT_TRUE(sock);
  const std::string hello = "echo through the tunnel";
  ASSERT_TRUE((*sock)->SendTo(std::vector<std::uint8_t>(hello.begin(), hello.end()),
                              {asio::ip::make_address_v4(kServerTunnel), 7}));
  (*sock)->SetReadDeadline(runtime_->clock().now() + 5s);
  std::vector<std::uint8_t> buf(2048);
  auto readOne = [](std::shared_ptr<stack::UdpSocket> s,
                    std::span<std::uint8_t> b) -> util::Task<util::Result<net::Datagram>> {
    co_return co_await s->ReadFrom(b);
  };
  // The socket's deadline of 5 s falls within the 10 s limit, so a lost echo ends as a read error
  // while the buffer is still alive.
  auto echoed = runOn(runtime_->executor(), readOne(*sock, buf), 10s);
  ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error().text() : "no answer");
  // The datagram's size marks how much of the 2048-byte buffer was filled.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>((*echoed)->size)), hello);

  // A name through the tunnel's DNS server.
  auto lookup =
      runOn(runtime_->executor(),
            eng::awgLookupInTunnel(device_->tunnel(), {asio::ip::make_address_v4(kServerTunnel)},
                                   "web.awg.test", runtime_->clock(), 5s),
            10s);
  ASSERT_TRUE(lookup && *lookup) << (lookup ? lookup->error().text() : "no answer");
  EXPECT_EQ((*lookup)->front().to_string(), kServerTunnel);
  // The query in dnsmasq's own log shows that the answer came from the server inside the tunnel.
  EXPECT_TRUE(dnsmasq_->waitForOutput("query[A] web.awg.test", 5s));

  // The counters cover the file; the handshake time is wall time of this run.
  EXPECT_GT(std::stoull(getValue("rx_bytes")), kBigSize);
  EXPECT_GT(std::stoull(getValue("tx_bytes")), 0u);
  const auto sec = std::stoll(getValue("last_handshake_time_sec"));
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_LE(std::llabs(wall - sec), 130);
  EXPECT_EQ(getValue("persistent_keepalive_interval"), "25");
  EXPECT_EQ(getValue("endpoint"), std::string(kServerVeth) + ":" + std::to_string(kWgPort));
  // wireguard-go sees the same handshake.
  const std::string peerSide = wg_->uapi("get=1\n\n");
  // The peer must not report a zero time, which would mean that it saw no completed handshake.
  EXPECT_EQ(peerSide.find("last_handshake_time_sec=0\n"), std::string::npos) << peerSide;
}

TEST_F(AWGDeviceE2ETest, HandshakesAgainAfterThePeerRestarts) {
  // Short timers of our own (the AWG 3.x overrides), so that noticing the silence takes seconds.
  startDevice({{"rekeyTimeout", "1"}, {"keepaliveTimeout", "1"}});
  // No keepalive is configured here, so this request is what sets off the first handshake.
  auto page = httpGet("/index.html");
  ASSERT_TRUE(page) << page.error().text();
  const std::string first = handshakeStamp();

  // The restarted peer has new state and does not know us: our data goes unanswered, and our
  // device starts a new handshake by itself.
  startPeer(false);
  // Succeeds only if the device replaces its stale session while the connection attempt is still
  // being retried.
  auto again = httpGet("/index.html");
  ASSERT_TRUE(again) << again.error().text() << "\n" << wg_->output();
  EXPECT_NE(handshakeStamp(), first);
  EXPECT_TRUE(logged("Retrying handshake because we stopped hearing back"));

  // Restarted once more with our endpoint: this time the peer initiates and we answer.
  const std::string second = handshakeStamp();
  // The device keeps running, so its current port can be read and given to the new peer.
  startPeer(true);
  ASSERT_TRUE(waitHandshakeAfter(second, 10000ms)) << wg_->output();
  EXPECT_TRUE(logged("Received handshake initiation"));
  auto third = httpGet("/index.html");
  ASSERT_TRUE(third) << third.error().text();
}

// The inner source is the server's tunnel address, which our allowed range covers, so the packets
// are not turned away for their source. The destination lies outside the device's own address.
TEST_F(AWGDeviceE2ETest, APeerConnectionToAnAddressBehindTheClientGetsNothing) {
  startDevice({{"peers",
                {{{"publicKey", e2e::awgPubHex(kServerPriv)},
                  {"presharedKey", kPsk},
                  {"endpoint", std::string(kServerVeth) + ":" + std::to_string(kWgPort)},
                  {"allowedIps", {"10.77.0.0/24"}},
                  {"persistentKeepalive", 25}}}}});
  ASSERT_TRUE(waitHandshakeAfter("0.0", 3000ms));
  // Taken after the handshake, so the bytes of the handshake do not count towards the increase
  // checked at the end.
  const auto rxBefore = std::stoull(getValue("rx_bytes"));
  // curl in the server namespace: its SYNs reach our device (wireguard-go routes 192.168.1.0/24
  // to us) and are dropped there, so it times out rather than being refused or answered.
  const int rc = e2e::sh("ip netns exec " + server_->name() +
                         " curl -s -o /dev/null --max-time 2 http://192.168.1.5/");
  // A refused connection would give code 7 instead, so 28 shows that no reset came back either.
  EXPECT_EQ(rc, 28);                                       // curl: operation timed out
  EXPECT_GT(std::stoull(getValue("rx_bytes")), rxBefore);  // the SYNs did arrive
}

}  // namespace
