#include "platform/dns_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/program.h"
#include "util/base64url.h"
#include "util/log.h"
#include "util/nofollow_file.h"

namespace platform::dns {

namespace {

using util::UniqueFd;

constexpr std::size_t kMaxResolvConf = 1 << 20;
constexpr std::size_t kMaxSaved = 3 << 20;  // the original, base64-encoded, and its details

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

struct PathParts {
  std::string dir;
  std::string base;
};

util::Result<PathParts> splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    return util::fail("resolv.conf path \"" + path + "\" is not absolute");
  }
  PathParts p{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  if (p.base.empty() || p.base == "." || p.base == "..") {
    return util::fail("resolv.conf path \"" + path + "\" names no file");
  }
  return p;
}

util::Result<UniqueFd> openDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return util::fail(sysError("open " + dir, errno));
  return fd;
}

util::Result<void> writeAll(int fd, std::string_view bytes, const std::string& what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(sysError(what, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string tempName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  return "." + base + ".vpn-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Replaces `path` so readers see the old text or the new one. A file that is a mount point of
// its own (as "ip netns exec" binds one over /etc/resolv.conf) cannot be renamed over; it is
// rewritten in place instead.
util::Result<void> replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto parts = splitPath(path);
  if (!parts) return util::fail(parts.error());
  auto dir = openDir(parts->dir);
  if (!dir) return util::fail(dir.error());
  const std::string tmp = tempName(parts->base);
  {
    UniqueFd fd(::openat(dir->get(), tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return util::fail(sysError("create a temporary file beside " + path, errno));
    auto w = writeAll(fd.get(), bytes, "write " + path);
    if (w && ::fchmod(fd.get(), mode) != 0) w = util::fail(sysError("chmod " + path, errno));
    if (w && ::fsync(fd.get()) != 0) w = util::fail(sysError("sync " + path, errno));
    if (!w) {
      ::unlinkat(dir->get(), tmp.c_str(), 0);
      return w;
    }
  }
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), parts->base.c_str()) == 0) return {};
  const int err = errno;
  ::unlinkat(dir->get(), tmp.c_str(), 0);
  if (err != EBUSY && err != EXDEV) return util::fail(sysError("replace " + path, err));
  UniqueFd fd(
      ::openat(dir->get(), parts->base.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return util::fail(sysError("open " + path, errno));
  return writeAll(fd.get(), bytes, "write " + path);
}

util::Result<void> replaceWithLink(const std::string& path, const std::string& target) {
  auto parts = splitPath(path);
  if (!parts) return util::fail(parts.error());
  auto dir = openDir(parts->dir);
  if (!dir) return util::fail(dir.error());
  const std::string tmp = tempName(parts->base);
  if (::symlinkat(target.c_str(), dir->get(), tmp.c_str()) != 0) {
    return util::fail(sysError("create the link " + path, errno));
  }
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), parts->base.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return util::fail(sysError("put back the link " + path, err));
  }
  return {};
}

struct Original {
  std::string kind;  // "file", "symlink" or "absent"
  std::string content;
  std::string target;
  mode_t mode = 0644;
};

util::Result<Original> readOriginal(const std::string& path) {
  Original o;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      o.kind = "absent";
      return o;
    }
    return util::fail(sysError("stat " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return util::fail(sysError("read the link " + path, errno));
    if (static_cast<std::size_t>(n) >= buf.size())
      return util::fail("the link " + path + " is too long");
    o.kind = "symlink";
    o.target = buf.substr(0, static_cast<std::size_t>(n));
    return o;
  }
  if (!S_ISREG(st.st_mode)) return util::fail(path + " is not a regular file or a link");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return util::fail(sysError("open " + path, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return util::fail(sysError("stat " + path, errno));
  if (!S_ISREG(opened.st_mode)) return util::fail(path + " is not a regular file or a link");
  char buf[4096];
  while (o.content.size() <= kMaxResolvConf) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(sysError("read " + path, errno));
    if (n == 0) break;
    o.content.append(buf, static_cast<std::size_t>(n));
  }
  if (o.content.size() > kMaxResolvConf) return util::fail(path + " is larger than 1 MiB");
  o.kind = "file";
  o.mode = opened.st_mode & 07777;
  return o;
}

bool isOurs(const Original& o) {
  return o.kind == "file" && o.content.rfind(kResolvConfMarker, 0) == 0;
}

std::string savedPath(const std::string& stateDir) {
  return stateDir + "/" + kSavedResolvConfName;
}

bool savedExists(const std::string& stateDir) {
  struct stat st {};
  return ::lstat(savedPath(stateDir).c_str(), &st) == 0;
}

}  // namespace

util::Result<void> checkServers(const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) != 1 && ::inet_pton(AF_INET6, s.c_str(), &a6) != 1) {
      return util::fail("invalid DNS server address \"" + s + "\"");
    }
  }
  return {};
}

bool validDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > 253) return false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || (c == '~' && i == 0);
    if (!ok) return false;
  }
  return domain[0] != '-';
}

bool validInterfaceName(const std::string& ifname) {
  if (ifname.empty() || ifname.size() > 15 || ifname[0] == '-' || ifname == "." || ifname == "..") {
    return false;
  }
  for (char c : ifname) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string resolvConfText(const std::vector<std::string>& servers) {
  std::string text = std::string(kResolvConfMarker) + "\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text;
}

util::Result<void> swapResolvConf(const std::string& path, const std::string& stateDir,
                                  const std::vector<std::string>& servers) {
  if (auto c = checkServers(servers); !c) return c;
  if (servers.empty()) return util::fail("no DNS servers to write into " + path);
  if (auto p = splitPath(path); !p) return util::fail(p.error());
  // A saved original left by a killed run is the real one; the file now is ours.
  if (!savedExists(stateDir)) {
    auto original = readOriginal(path);
    if (!original)
      return util::fail(util::Error::wrap("save the original resolv.conf", original.error()));
    if (isOurs(*original)) {
      util::log::warn(
          "resolv.conf holds the tunnel's servers but no original was saved; it is not saved as "
          "one",
          {{"path", path}});
    } else {
      nlohmann::json j = {{"path", path},
                          {"kind", original->kind},
                          {"mode", static_cast<unsigned>(original->mode)},
                          {"content", util::base64UrlEncode(original->content)},
                          {"target", original->target}};
      auto w =
          util::writeStateFileNoFollow(savedPath(stateDir), j.dump(), util::kPrivateStateFileMode);
      if (!w) return util::fail(util::Error::wrap("save the original resolv.conf", w.error()));
    }
  }
  return replaceFile(path, resolvConfText(servers), 0644);
}

util::Result<void> rewriteResolvConf(const std::string& path,
                                     const std::vector<std::string>& servers) {
  if (auto c = checkServers(servers); !c) return c;
  if (servers.empty()) return util::fail("no DNS servers to write into " + path);
  return replaceFile(path, resolvConfText(servers), 0644);
}

util::Result<std::string> restoreResolvConf(const std::string& stateDir, bool keepSaved) {
  if (!savedExists(stateDir)) return std::string();
  const std::string saved = savedPath(stateDir);
  auto text = util::readStateFileNoFollowOwnerOnly(saved, kMaxSaved);
  if (!text)
    return util::fail(util::Error::wrap("read the saved resolv.conf " + saved, text.error()));
  Original o;
  std::string path;
  try {
    const auto j = nlohmann::json::parse(*text);
    path = j.at("path").get<std::string>();
    o.kind = j.at("kind").get<std::string>();
    o.mode = static_cast<mode_t>(j.at("mode").get<unsigned>() & 07777);
    o.target = j.at("target").get<std::string>();
    auto content = util::base64UrlDecode(j.at("content").get<std::string>());
    if (!content)
      return util::fail("the saved resolv.conf " + saved + " is malformed: bad content");
    o.content = std::move(*content);
  } catch (const nlohmann::json::exception& e) {
    return util::fail("the saved resolv.conf " + saved + " is malformed: " + e.what());
  }
  if (auto p = splitPath(path); !p) return util::fail(p.error());
  util::Result<void> put;
  if (o.kind == "file") {
    put = replaceFile(path, o.content, o.mode);
  } else if (o.kind == "symlink" && !o.target.empty()) {
    put = replaceWithLink(path, o.target);
  } else if (o.kind == "absent") {
    // Only our own file goes; anything someone else put there since stays.
    auto now = readOriginal(path);
    if (now && isOurs(*now) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      put = util::fail(sysError("remove " + path, errno));
    }
  } else {
    return util::fail("the saved resolv.conf " + saved + " is malformed: unknown kind");
  }
  if (!put) return util::fail(put.error());
  if (keepSaved) return path;
  if (::unlink(saved.c_str()) != 0 && errno != ENOENT) {
    return util::fail(sysError("remove the saved resolv.conf " + saved, errno));
  }
  return path;
}

bool holdsTunnelServers(const std::string& path) {
  auto now = readOriginal(path);
  return now && isOurs(*now);
}

bool pointsAtResolvedStub(std::string_view text) {
  int servers = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto word = [&line]() {
      const auto b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return std::string_view();
      const auto e = line.find_first_of(" \t\r#;", b);
      auto w = line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
      line = e == std::string_view::npos ? std::string_view() : line.substr(e);
      return w;
    };
    if (word() != "nameserver") continue;
    ++servers;
    if (word() != kResolvedStubAddress) return false;
  }
  return servers > 0;
}

bool resolvConfPointsAtResolvedStub(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxResolvConf) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.size() <= kMaxResolvConf && pointsAtResolvedStub(text);
}

bool resolvedAvailable() {
  struct stat st {};
  return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 && findProgram("resolvectl");
}

util::Result<void> resolvedApply(const std::string& ifname, const std::vector<std::string>& servers,
                                 const std::vector<std::string>& domains) {
  if (!validInterfaceName(ifname)) return util::fail("invalid interface name \"" + ifname + "\"");
  if (auto c = checkServers(servers); !c) return c;
  for (const auto& d : domains) {
    if (!validDomain(d)) return util::fail("invalid DNS match domain \"" + d + "\"");
  }
  auto program = findProgram("resolvectl");
  if (!program) return util::fail("resolvectl: not found");
  std::vector<std::string> dnsArgs{"dns", ifname};
  dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
  if (auto r = runProgram(*program, dnsArgs, "resolvectl dns"); !r) return r;
  std::vector<std::string> domainArgs{"domain", ifname};
  if (domains.empty()) {
    domainArgs.push_back("~.");
  } else {
    for (const auto& d : domains) domainArgs.push_back(d[0] == '~' ? d : "~" + d);
  }
  return runProgram(*program, domainArgs, "resolvectl domain");
}

util::Result<void> resolvedRevert(const std::string& ifname) {
  if (!validInterfaceName(ifname)) return util::fail("invalid interface name \"" + ifname + "\"");
  auto program = findProgram("resolvectl");
  if (!program) return util::fail("resolvectl: not found");
  return runProgram(*program, {"revert", ifname}, "resolvectl revert");
}

}  // namespace platform::dns
