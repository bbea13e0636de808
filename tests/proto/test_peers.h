// Real peers from Debian's packages, each started by the test on loopback with its own files in a
// temporary folder: nginx (HTTP and HTTPS), dnsmasq (DNS), ss-server (Shadowsocks, optionally
// behind a plugin) and v2ray (Shadowsocks inside a websocket, plain or TLS). Every one ends with
// its object.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/http_get.h"
#include "proto/peer_process.h"
#include "test_support.h"

namespace testing_support {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "vl-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Bytes without a pattern that chunking or framing could hide (xorshift).
inline std::string pseudoRandomText(std::size_t size, std::uint32_t seed = 2463534242u) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return out;
}

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// nginx serving `files` (path under the root -> content) on a free loopback port, in the
// foreground and as one process; with `tls` it speaks HTTPS with that certificate and key.
class NginxServer {
 public:
  struct Tls {
    std::string certPem, keyPem;
  };
  // `serverExtra` goes into the server block as it is (locations, returns, headers).
  explicit NginxServer(const std::map<std::string, std::string>& files,
                       std::optional<Tls> tls = std::nullopt, const std::string& serverExtra = {})
      : dir_("vl-nginx"), port_(freeLoopbackPort()) {
    for (const auto& [name, content] : files) dir_.file("www/" + name, content);
    std::string d = dir_.path().string();
    std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
    std::string tlsLines;
    if (tls) {
      listen += " ssl";
      tlsLines = "ssl_certificate " + dir_.file("cert.pem", tls->certPem) +
                 "; ssl_certificate_key " + dir_.file("key.pem", tls->keyPem) + ";";
    }
    dir_.file("nginx.conf",
              "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\n" +
                  "error_log stderr notice;\nevents { worker_connections 256; }\nhttp {\n" +
                  "  access_log off;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " +
                  d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  scgi_temp_path " + d +
                  "/scgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  default_type " +
                  "application/octet-stream;\n  server { " + listen + "; root " + d + "/www; " +
                  tlsLines + " " + serverExtra + " }\n}\n");
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", "stderr"});
    // Printed once the configuration is loaded and the listening socket is open.
    if (!process_->waitForOutput("getrlimit(RLIMIT_NOFILE)"))
      throw std::runtime_error("nginx did not start: " + process_->output());
  }

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  PeerProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// dnsmasq answering only from its own rules: "--address=/test.example/10.1.2.3" and the like.
class DnsmasqServer {
 public:
  explicit DnsmasqServer(const std::vector<std::string>& addressRules) : port_(freeLoopbackPort()) {
    std::vector<std::string> argv = {"dnsmasq",
                                     "--no-daemon",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--pid-file",
                                     "--log-facility=-"};
    if (::getuid() == 0) argv.push_back("--user=root");
    for (const auto& rule : addressRules) argv.push_back("--address=" + rule);
    process_ = std::make_unique<PeerProcess>(argv);
    if (!process_->waitForOutput("started, version"))
      throw std::runtime_error("dnsmasq did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// ss-server on a free loopback port, logging each destination it connects to ("connect to
// HOST:PORT"). With a plugin, the plugin listens on that port and ss-server behind it.
class SsServer {
 public:
  struct Options {
    std::string cipher = "chacha20-ietf-poly1305";
    std::string password = "loopback-test-password";
    bool udp = false;
    std::string plugin;      // e.g. "ss-v2ray-plugin"
    std::string pluginOpts;  // e.g. "server;path=/x"
  };
  explicit SsServer(Options o) : options_(std::move(o)), port_(freeLoopbackPort()) {
    std::vector<std::string> argv = {"ss-server",           "-s", "127.0.0.1",       "-p",
                                     std::to_string(port_), "-k", options_.password, "-m",
                                     options_.cipher,       "-v"};
    if (options_.udp) argv.push_back("-u");
    if (!options_.plugin.empty()) {
      argv.insert(argv.end(), {"--plugin", options_.plugin, "--plugin-opts", options_.pluginOpts});
    }
    process_ = std::make_unique<PeerProcess>(argv);
    // As root the start-up ends with a line of its own, printed once the relays are up; the UDP
    // relay is announced before its socket is bound, so it is no signal.
    std::string ready = ::getuid() == 0 ? "running from root user"
                        : options_.udp  ? "udp server listening at"
                                        : "tcp server listening at";
    if (!process_->waitForOutput(ready))
      throw std::runtime_error("ss-server did not start: " + process_->output());
    // The plugin logs its own start once its listener is open.
    if (!options_.plugin.empty() && !process_->waitForOutput(" started"))
      throw std::runtime_error("the plugin did not start: " + process_->output());
  }

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const Options& options() const { return options_; }
  PeerProcess& process() { return *process_; }

 private:
  Options options_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// v2ray with one Shadowsocks inbound carried in a websocket at `path` (TLS with `tls`), and a
// direct outbound. Each proxied connection is logged as "accepted tcp:HOST:PORT".
class V2rayWebsocketServer {
 public:
  struct Options {
    std::string cipher = "aes-256-gcm";
    std::string password = "loopback-test-password";
    std::string path = "/ws";
    std::optional<NginxServer::Tls> tls;
  };
  explicit V2rayWebsocketServer(Options o) : dir_("vl-v2ray"), port_(freeLoopbackPort()) {
    using nlohmann::json;
    json stream = {{"network", "ws"}, {"wsSettings", {{"path", o.path}}}};
    if (o.tls) {
      json cert = {{"certificateFile", dir_.file("cert.pem", o.tls->certPem)},
                   {"keyFile", dir_.file("key.pem", o.tls->keyPem)}};
      stream["security"] = "tls";
      stream["tlsSettings"] = {{"certificates", json::array({cert})}};
    }
    json inbound = {
        {"listen", "127.0.0.1"},
        {"port", port_},
        {"protocol", "shadowsocks"},
        {"settings", {{"method", o.cipher}, {"password", o.password}, {"network", "tcp"}}},
        {"streamSettings", stream}};
    json config = {{"log", {{"loglevel", "info"}}},
                   {"inbounds", json::array({inbound})},
                   {"outbounds", json::array({json{{"protocol", "freedom"}}})}};
    auto file = dir_.file("config.json", config.dump());
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", file});
    // Logged once every inbound listens.
    if (!process_->waitForOutput("core: V2Ray ") || !process_->waitForOutput(" started"))
      throw std::runtime_error("v2ray did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  PeerProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// One GET of `path` from the HTTP server at `addr` through `dialer`, run on `io`.
inline util::Result<net::HttpResponse> httpGetThrough(boost::asio::io_context& io,
                                                      net::StreamDialer& dialer,
                                                      const std::string& addr,
                                                      const std::string& path) {
  return run(
      io,
      [&]() -> util::Task<util::Result<net::HttpResponse>> {
        auto dial = dialer.DialStream(util::Context::background(), testing_support::dest(addr));
        auto conn = co_await std::move(dial);
        if (!conn) co_return util::fail(conn.error());
        auto get = net::httpGet(util::Context::background(), *conn, addr, path);
        auto r = co_await std::move(get);
        (*conn)->Close();
        co_return r;
      }(),
      std::chrono::seconds(60));
}

}  // namespace testing_support
