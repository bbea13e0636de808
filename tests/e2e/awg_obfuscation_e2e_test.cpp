// The obfuscation on the wire: our device in the app namespace against a responder built from
// the same code in the server namespace, every knob set, and a packet capture on the server's
// veth showing the signature packets, then jc junk datagrams with sizes in [jmin, jmax], then an
// initiation of s1 + 148 bytes whose header is in the H1 range; traffic flows after it. And
// wireguard-go, which knows none of it, completes no handshake with a device whose H1 is not 1.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/config/awg/config.h"
#include "core/config/awg/device_build.h"
#include "core/config/awg/uapi.h"
#include "core/stack/lwip_stack.h"
#include "core/stack/udp_socket.h"
#include "e2e/netns.h"
#include "e2e/wireguard_go.h"
#include "engines/awg/device.h"
#include "engines/awg/noise.h"
#include "util/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace cfg = config::awg;
namespace eng = engines::awg;
namespace asio = boost::asio;

using e2e::kClientPriv;
using e2e::kServerPriv;
constexpr std::uint16_t kPort = 51821;

// Every UDP payload toward `port` on `ifname` of `ns`, in wire order, as the kernel sees it.
class Capture {
 public:
  Capture(const e2e::NetNs& ns, const std::string& ifname, std::uint16_t port) : port_(port) {
    std::promise<bool> opened;
    auto ready = opened.get_future();
    thread_ = std::thread([&, ifname] {
      e2e::EnterNs in(ns);
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      sockaddr_ll a{};
      a.sll_family = AF_PACKET;
      a.sll_protocol = htons(ETH_P_IP);
      a.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
      opened.set_value(in.ok() && fd_ >= 0 && a.sll_ifindex > 0 &&
                       ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        std::vector<std::uint8_t> buf(70000);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != 17) continue;
        const std::size_t ihl = (buf[0] & 15) * 4;
        const std::uint16_t dport = static_cast<std::uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
        if (dport != port_) continue;
        std::lock_guard lock(mu_);
        got_.emplace_back(buf.begin() + static_cast<long>(ihl + 8), buf.begin() + n);
      }
      ::close(fd_);
    });
    ok_ = ready.get();
  }
  ~Capture() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::vector<std::uint8_t>> datagrams() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> got_;
};

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
         std::uint32_t(d[at + 3]) << 24;
}

class AWGObfuscationE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
    eng::awgCryptoInit();
    app_ = std::make_unique<e2e::NetNs>("awgoa");
    server_ = std::make_unique<e2e::NetNs>("awgos");
    ASSERT_TRUE(e2e::linkVeth(*app_, "obfa", "10.202.0.1/24", *server_, "obfs", "10.202.0.2/24"));
    runtime_ = std::make_unique<util::Runtime>(4);
    auto st = stack::NewLWIPStack(runtime_->executor(), runtime_->clock());
    ASSERT_TRUE(st) << st.error().text();
    stack_ = *st;
  }
  void TearDown() override {
    for (auto& d : devices_) d->Close();
    devices_.clear();
    if (stack_) stack_->Close();
    if (runtime_) runtime_->stop();
  }

  // A device on the shared stack with `address`, configured by `text`, its binding made in `ns`.
  std::shared_ptr<eng::awgDevice> device(const std::string& address, const std::string& text,
                                         const e2e::NetNs& ns) {
    eng::awgDeviceOptions o;
    o.env = net::Env{runtime_->executor(), &runtime_->clock(), &protector_, nullptr};
    o.stack = stack_;
    o.addresses = {{asio::ip::make_address_v4(address)}};
    o.mtu = 1280;
    auto d = eng::awgDevice::create(std::move(o));
    EXPECT_TRUE(d) << d.error().text();
    if (!d) return nullptr;
    auto ok = (*d)->IpcSet(text);
    EXPECT_TRUE(ok) << ok.error().text();
    e2e::EnterNs in(ns);
    EXPECT_TRUE((*d)->Up());
    devices_.push_back(std::shared_ptr<eng::awgDevice>(std::move(*d)));
    return devices_.back();
  }
  bool waitHandshake(const std::shared_ptr<eng::awgDevice>& d, util::Duration limit) {
    auto f =
        asio::co_spawn(runtime_->executor(),
                       cfg::awgWaitHandshake(d, runtime_->clock(), limit, 20ms), asio::use_future);
    return f.wait_for(limit + 5s) == std::future_status::ready && f.get();
  }

  std::unique_ptr<e2e::NetNs> app_, server_;
  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<stack::LwipStack> stack_;
  net::SocketProtector protector_;
  std::vector<std::shared_ptr<eng::awgDevice>> devices_;
};

// Every knob of the form, as users write them.
cfg::Json knobs() {
  return {{"jc", 3},
          {"jmin", 40},
          {"jmax", 70},
          {"s1", 15},
          {"s2", 18},
          {"s3", 20},
          {"s4", 8},
          {"h1", "100-200"},
          {"h2", "300-400"},
          {"h3", "500-600"},
          {"h4", "700-800"},
          {"i1", "<b 0xc0ffee><r 10>"},
          {"i2", "<c><t><rd 5>"}};
}

TEST_F(AWGObfuscationE2ETest, TheWireShowsSignaturesJunkThenAPaddedInitiationInTheH1Range) {
  cfg::Json client = knobs();
  client.update({{"privateKey", kClientPriv},
                 {"address", {"10.88.0.1/32"}},
                 {"peers",
                  {{{"publicKey", e2e::awgPubHex(kServerPriv)},
                    {"endpoint", "10.202.0.2:" + std::to_string(kPort)},
                    {"allowedIps", {"10.88.0.2/32"}}}}}});
  auto c = cfg::parseAWGConfigJSON(client.dump());
  ASSERT_TRUE(c) << c.error().text();
  auto clientText = cfg::awgIPC(*c);
  ASSERT_TRUE(clientText);
  // The responder: the same knobs, our public key, no endpoint (it answers).
  std::string serverText = "private_key=" + *cfg::awgKeyHex(kServerPriv) +
                           "\nlisten_port=" + std::to_string(kPort) + "\n";
  const cfg::Json all = knobs();
  for (const auto& [k, v] : all.items()) serverText += k + "=" + cfg::awgUAPIValue(v) + "\n";
  serverText += "public_key=" + e2e::awgPubHex(kClientPriv) + "\nallowed_ip=10.88.0.1/32\n";

  Capture cap(*server_, "obfs", kPort);
  ASSERT_TRUE(cap.ok());
  auto responder = device("10.88.0.2", serverText, *server_);
  ASSERT_TRUE(responder);
  auto ours = device("10.88.0.1", *clientText, *app_);
  ASSERT_TRUE(ours);

  // A datagram from our side starts the handshake; it then arrives at the responder's interface.
  auto listen = responder->tunnel()->ListenUdp(9);
  ASSERT_TRUE(listen);
  auto sender = ours->tunnel()->ListenUdp();
  ASSERT_TRUE(sender);
  const std::vector<std::uint8_t> hello = {'o', 'b', 'f'};
  ASSERT_TRUE((*sender)->SendTo(hello, {asio::ip::make_address_v4("10.88.0.2"), 9}));
  ASSERT_TRUE(waitHandshake(ours, 3s));
  (*listen)->SetReadDeadline(runtime_->clock().now() + 5s);
  std::vector<std::uint8_t> buf(64);
  auto read = [](std::shared_ptr<stack::UdpSocket> s,
                 std::span<std::uint8_t> b) -> util::Task<util::Result<net::Datagram>> {
    co_return co_await s->ReadFrom(b);
  };
  auto f = asio::co_spawn(runtime_->executor(), read(*listen, buf), asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto got = f.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 3), hello);

  // The wire, toward the responder, in order.
  auto wire = cap.datagrams();
  ASSERT_GE(wire.size(), 7u);
  // i1: three fixed bytes and ten random ones; i2: counter, time, five digits.
  EXPECT_EQ(wire[0].size(), 13u);
  EXPECT_EQ(std::vector<std::uint8_t>(wire[0].begin(), wire[0].begin() + 3),
            (std::vector<std::uint8_t>{0xc0, 0xff, 0xee}));
  EXPECT_EQ(wire[1].size(), 13u);
  for (std::size_t i = 8; i < 13; ++i) EXPECT_TRUE(wire[1][i] >= '0' && wire[1][i] <= '9');
  for (std::size_t j = 2; j < 5; ++j) {
    EXPECT_GE(wire[j].size(), 40u) << j;
    EXPECT_LE(wire[j].size(), 70u) << j;
  }
  ASSERT_EQ(wire[5].size(), 15u + 148u);
  const std::uint32_t h1 = le32(wire[5], 15);
  EXPECT_GE(h1, 100u);
  EXPECT_LE(h1, 200u);
  // What follows are data messages (padded by s4, headers in H4): the confirming keepalive and
  // the datagram.
  for (std::size_t j = 6; j < wire.size(); ++j) {
    ASSERT_GE(wire[j].size(), 8u + 32u) << j;
    const std::uint32_t h4 = le32(wire[j], 8);
    EXPECT_GE(h4, 700u) << j;
    EXPECT_LE(h4, 800u) << j;
  }
}

TEST_F(AWGObfuscationE2ETest, WireguardGoCompletesNoHandshakeWhenH1IsNotOne) {
  if (e2e::sh("command -v wireguard-go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "wireguard-go is not installed (scripts/setup installs it)";
  }
  const std::string ifname = "awgo" + std::to_string(::getpid() % 100000);
  e2e::WireguardGo wg(*server_, ifname);
  ASSERT_TRUE(wg.ready()) << wg.output();
  ASSERT_EQ(wg.uapi("set=1\nprivate_key=" + *cfg::awgKeyHex(kServerPriv) + "\nlisten_port=" +
                    std::to_string(kPort) + "\npublic_key=" + e2e::awgPubHex(kClientPriv) +
                    "\nallowed_ip=10.88.0.1/32\n\n"),
            "errno=0\n\n");
  struct Case {
    const char* what;
    std::string extra;
    bool completes;
  };
  // The same device text with and without a moved H1: only the plain one gets an answer.
  for (const Case& k : {Case{"h1 moved", "h1=1234\n", false}, Case{"plain", "", true}}) {
    const std::string text = "private_key=" + *cfg::awgKeyHex(kClientPriv) + "\n" + k.extra +
                             "public_key=" + e2e::awgPubHex(kServerPriv) +
                             "\nendpoint=10.202.0.2:" + std::to_string(kPort) +
                             "\nallowed_ip=10.88.0.0/24\npersistent_keepalive_interval=1\n";
    auto d = device("10.88.0.1", text, *app_);
    ASSERT_TRUE(d) << k.what;
    EXPECT_EQ(waitHandshake(d, 2s), k.completes) << k.what << "\n" << wg.output();
    d->Close();
  }
}

}  // namespace
