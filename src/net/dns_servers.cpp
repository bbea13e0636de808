#include "net/dns_servers.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/base64url.h"
#include "util/nofollow_file.h"

namespace net {

namespace {

namespace ip = boost::asio::ip;

// resolv.conf files are small; the saved record holds one base64-encoded and its details.
constexpr std::size_t kMaxResolvConf = 1 << 20;
constexpr std::size_t kMaxSavedRecord = 3 << 20;
constexpr std::size_t kMaxLinkRecord = 64 << 10;
constexpr const char* kSavedName = "resolv.conf.saved";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A plain address: no zone (a scoped IPv6 server cannot be named without an interface).
std::optional<ip::address> plainAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

void addUnique(std::vector<DnsServer>& list, const DnsServer& s) {
  if (list.size() >= kMaxDnsServers) return;
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

struct FileText {
  bool exists = false;
  std::string text;
};

// A small regular file. `noFollow`: the path itself must not be a link (files of our own state
// folder); system files are read through their links.
util::Result<FileText> readSmallFile(const std::string& path, std::size_t limit, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (noFollow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileText{};
    return util::fail(sysError("open " + path, errno));
  }
  FileText out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail(path + " is not a regular file");
  }
  out.exists = true;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return util::fail(sysError("read " + path, err));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > limit) {
      ::close(fd);
      return util::fail(path + " is too large");
    }
  }
  ::close(fd);
  return out;
}

std::string dirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Base {
  std::vector<DnsServer> servers;
  std::string source;  // for the error when nothing usable is found
  std::vector<std::string> extraFiles;
};

// The original resolv.conf the host saved, as restoring it would put it back: a file's text, a
// link's target (read now) or no file at all. Nothing when nothing is saved (or this user cannot
// see the host's state folder: then the tunnel is not ours to know about).
util::Result<std::optional<Base>> savedOriginal(const std::string& stateDir) {
  if (stateDir.empty()) return std::optional<Base>();
  const std::string saved = stateDir + "/" + kSavedName;
  struct stat st {};
  if (::lstat(saved.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::optional<Base>();
    return util::fail(sysError("stat the saved resolv.conf " + saved, errno));
  }
  // Read under the rules the host restores it by: only what this user or the super-user wrote,
  // never through a link.
  auto record = util::readStateFileNoFollowOwnerOnly(saved, kMaxSavedRecord);
  if (!record) return util::fail(util::Error::wrap("read the saved resolv.conf", record.error()));
  const auto malformed = [&](const std::string& why) {
    return util::fail("the saved resolv.conf " + saved + " is malformed: " + why);
  };
  std::string kind, path, target, content;
  try {
    const auto j = nlohmann::json::parse(*record);
    kind = j.at("kind").get<std::string>();
    path = j.at("path").get<std::string>();
    target = j.value("target", std::string());
    auto decoded = util::base64UrlDecode(j.value("content", std::string()));
    if (!decoded) return malformed("bad content");
    content = std::move(*decoded);
  } catch (const nlohmann::json::exception& e) {
    return malformed(e.what());
  }
  Base b;
  b.source = "the saved resolv.conf";
  if (kind == "file") {
    b.servers = parseResolvConf(content);
  } else if (kind == "symlink") {
    if (target.empty()) return malformed("empty link target");
    const std::string real = target[0] == '/' ? target : dirName(path) + "/" + target;
    b.source = real + " (the saved resolv.conf links there)";
    b.extraFiles.push_back(real);
    auto linked = readSmallFile(real, kMaxResolvConf, false);
    if (!linked) return util::fail(util::Error::wrap("read the saved resolv.conf", linked.error()));
    b.servers = parseResolvConf(linked->text);
  } else if (kind == "absent") {
    b.source = "the saved resolv.conf (there was no file)";
  } else {
    return malformed("unknown kind");
  }
  return std::optional<Base>(std::move(b));
}

// A server as resolved writes it in a link record: "1.2.3.4", "1.2.3.4:53", "[2001:db8::1]:53",
// any of them with "%ifindex" or "#server-name" after it.
std::optional<ip::address> linkRecordAddress(std::string_view token) {
  if (auto hash = token.find('#'); hash != std::string_view::npos) token = token.substr(0, hash);
  if (!token.empty() && token.front() == '[') {
    const auto close = token.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    token = token.substr(1, close - 1);
  } else if (std::count(token.begin(), token.end(), ':') == 1) {
    token = token.substr(0, token.find(':'));
  }
  if (auto pct = token.find('%'); pct != std::string_view::npos) token = token.substr(0, pct);
  return plainAddress(token);
}

// The servers resolved holds for the tunnel's link (what the host gave it), to be left out of
// resolved's combined list.
std::vector<ip::address> tunnelLinkServers(const DnsServerSources& s) {
  std::vector<ip::address> out;
  if (s.tunnelInterface.empty()) return out;
  const unsigned index = ::if_nametoindex(s.tunnelInterface.c_str());
  if (index == 0) return out;
  auto file = readSmallFile(s.resolvedLinkDir + "/" + std::to_string(index), kMaxLinkRecord, true);
  if (!file || !file->exists) return out;
  std::string_view text = file->text;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.rfind("SERVERS=", 0) != 0) continue;
    line.remove_prefix(8);
    while (!line.empty()) {
      const auto sp = line.find(' ');
      if (auto a = linkRecordAddress(line.substr(0, sp))) out.push_back(*a);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
  }
  return out;
}

std::string statText(const std::string& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return "-" + std::to_string(errno) + ";";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + ";";
}

}  // namespace

std::string DnsServer::toString() const {
  const std::string a = address.to_string();
  if (port == 53) return a;
  return (address.is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(port);
}

std::vector<DnsServer> parseResolvConf(std::string_view text) {
  std::vector<DnsServer> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    constexpr std::string_view kKeyword = "nameserver";
    if (line.substr(0, kKeyword.size()) != kKeyword || line.size() == kKeyword.size() ||
        !isSpace(line[kKeyword.size()])) {
      continue;
    }
    std::string_view value = trim(line.substr(kKeyword.size()));
    // The address ends at the first blank or comment; anything after it is ignored.
    const auto end = value.find_first_of(" \t#;");
    value = value.substr(0, end);
    if (auto a = plainAddress(value)) addUnique(out, DnsServer{*a, 53});
  }
  return out;
}

util::Result<std::vector<DnsServer>> parseDnsServerList(std::string_view text) {
  std::vector<DnsServer> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    const auto bad = [&] {
      return util::fail("invalid DNS server address \"" + std::string(item) + "\"");
    };
    DnsServer s;
    std::string_view host = item;
    std::optional<std::string_view> port;
    if (!item.empty() && item.front() == '[') {
      const auto close = item.find(']');
      if (close == std::string_view::npos) return bad();
      host = item.substr(1, close - 1);
      const auto rest = item.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return bad();
        port = rest.substr(1);
      }
      // Brackets are for IPv6 only.
      if (host.find(':') == std::string_view::npos) return bad();
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      host = item.substr(0, item.find(':'));
      port = item.substr(item.find(':') + 1);
    }
    auto a = plainAddress(host);
    if (!a) return bad();
    s.address = *a;
    if (port) {
      if (port->empty() || port->size() > 5 ||
          !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad();
      }
      const unsigned long p = std::stoul(std::string(*port));
      if (p == 0 || p > 65535) return bad();
      s.port = static_cast<std::uint16_t>(p);
    }
    if (out.size() >= kMaxDnsServers) {
      return util::fail("too many DNS servers (at most " + std::to_string(kMaxDnsServers) + ")");
    }
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool isResolvedStub(const DnsServer& s) {
  if (!s.address.is_v4()) return false;
  const auto b = s.address.to_v4().to_bytes();
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && (b[3] == 53 || b[3] == 54);
}

DnsServerDiscovery::DnsServerDiscovery(DnsServerSources sources) : sources_(std::move(sources)) {}

std::string DnsServerDiscovery::fingerprint(const std::vector<std::string>& extraFiles) const {
  std::string f;
  if (!sources_.stateDir.empty()) f += statText(sources_.stateDir + "/" + kSavedName, false);
  f += statText(sources_.resolvConfPath, false);
  f += statText(sources_.resolvConfPath, true);
  f += statText(sources_.resolvedUplinkPath, true);
  if (!sources_.tunnelInterface.empty()) {
    const unsigned index = ::if_nametoindex(sources_.tunnelInterface.c_str());
    f += "if" + std::to_string(index) + ";";
    if (index != 0) {
      f += statText(sources_.resolvedLinkDir + "/" + std::to_string(index), false);
    }
  }
  for (const auto& e : extraFiles) f += statText(e, true);
  return f;
}

util::Result<DnsServerDiscovery::Found> DnsServerDiscovery::discover() const {
  auto saved = savedOriginal(sources_.stateDir);
  if (!saved) return util::fail(saved.error());
  Base base;
  if (*saved) {
    base = std::move(**saved);
  } else {
    auto file = readSmallFile(sources_.resolvConfPath, kMaxResolvConf, false);
    if (!file) return util::fail(file.error());
    base.source = sources_.resolvConfPath;
    base.servers = parseResolvConf(file->text);
  }

  const auto tunnelOwn = tunnelLinkServers(sources_);
  const auto isTunnelOwn = [&](const DnsServer& s) {
    return std::find(tunnelOwn.begin(), tunnelOwn.end(), s.address) != tunnelOwn.end();
  };
  // resolved's own list of every link's servers stands in for its stub, less the tunnel's link.
  // When resolved knows servers at all, its stub is never asked: it would route the name by the
  // tunnel's settings.
  const bool stubbed = std::any_of(base.servers.begin(), base.servers.end(), isResolvedStub);
  std::vector<DnsServer> uplink;
  bool uplinkKnown = false;
  if (stubbed || base.servers.empty()) {
    auto file = readSmallFile(sources_.resolvedUplinkPath, kMaxResolvConf, false);
    if (file) {
      for (const auto& s : parseResolvConf(file->text)) {
        if (isResolvedStub(s)) continue;
        uplinkKnown = true;
        if (!isTunnelOwn(s)) uplink.push_back(s);
      }
    }
  }

  Found found;
  found.extraFiles = std::move(base.extraFiles);
  bool uplinkAdded = false;
  for (const auto& s : base.servers) {
    if (isResolvedStub(s) && uplinkKnown) {
      if (!uplinkAdded) {
        for (const auto& u : uplink) addUnique(found.servers, u);
        uplinkAdded = true;
      }
      continue;
    }
    if (!isTunnelOwn(s)) addUnique(found.servers, s);
  }
  if (base.servers.empty()) {
    for (const auto& u : uplink) addUnique(found.servers, u);
  }
  if (found.servers.empty()) {
    return util::fail("no DNS servers outside the tunnel in " + base.source);
  }
  return found;
}

util::Result<std::vector<DnsServer>> DnsServerDiscovery::servers() {
  if (!sources_.explicitServers.empty()) return sources_.explicitServers;
  std::lock_guard lock(mu_);
  // Stat calls only: the files are read again when one of them changed. The fingerprint is taken
  // before the files are read, so a change while they are read shows up on the next call.
  auto fp = fingerprint(lastExtraFiles_);
  if (last_ && fp == lastFingerprint_) return *last_;
  auto found = discover();
  if (found && found->extraFiles != lastExtraFiles_) {
    // A link target we did not watch before: watch it, then read again.
    fp = fingerprint(found->extraFiles);
    found = discover();
  }
  if (!found) {
    last_.reset();
    return util::fail(found.error());
  }
  lastFingerprint_ = std::move(fp);
  lastExtraFiles_ = found->extraFiles;
  last_ = found->servers;
  return found->servers;
}

}  // namespace net
