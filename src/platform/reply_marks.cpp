/*
 * Reads and writes the src_valid_mark setting, looks for strict reverse-path filters, and installs
 * or removes the nftables table that carries a mark from a connection's outgoing packets to its
 * replies. The script builders only make text; install and remove pass it to nft, which is looked
 * up on PATH at each call. The table's name comes from the routing table number, so remove needs
 * only that number to find what install made.
 */
#include "platform/reply_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/program.h"

namespace platform::replymarks {

namespace {

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

util::Result<void> runNft(const std::string& script, const char* what) {
  auto nft = findProgram("nft");
  if (!nft) return util::fail(std::string(what) + ": nft not found (Debian package nftables)");
  // The whole script is one argument. nft itself splits it at the semicolons, and with no shell
  // between, the braces need no quoting.
  return runProgram(*nft, {script}, what);
}

}  // namespace

util::Result<int> readSrcValidMark() {
  const int fd = ::open(kSrcValidMarkPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(sysError(std::string("open ") + kSrcValidMarkPath, errno));
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  // Kept before close can change it. A read of 0 bytes sets no errno, so EIO is reported for that
  // case.
  const int err = errno;
  ::close(fd);
  if (n != 1)
    return util::fail(sysError(std::string("read ") + kSrcValidMarkPath, n < 0 ? err : EIO));
  if (c != '0' && c != '1')
    return util::fail(std::string(kSrcValidMarkPath) + ": unexpected value");
  return c - '0';
}

util::Result<void> writeSrcValidMark(int value) {
  const int fd = ::open(kSrcValidMarkPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(sysError(std::string("open ") + kSrcValidMarkPath, errno));
  // Any value other than 0 is written as '1'.
  const char c = value ? '1' : '0';
  const ssize_t n = ::write(fd, &c, 1);
  const int err = errno;
  ::close(fd);
  if (n != 1)
    return util::fail(sysError(std::string("write ") + kSrcValidMarkPath, n < 0 ? err : EIO));
  return {};
}

// Only the value 1 counts as strict; 2 is the loose mode. A file that cannot be read counts as not
// strict.
bool strictReversePathFilter(const std::string& tunIfname) {
  auto strict = [](const std::filesystem::path& conf) {
    std::ifstream in(conf / "rp_filter");
    int v = 0;
    return static_cast<bool>(in >> v) && v == 1;
  };
  const std::filesystem::path base = "/proc/sys/net/ipv4/conf";
  if (strict(base / "all")) return true;
  std::error_code ec;
  // If the folder cannot be opened, `ec` takes the error and the range is empty, so the answer is
  // false.
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const auto name = entry.path().filename().string();
    // "all" was checked above, and "default" is the template for new interfaces, not an interface.
    if (name == "all" || name == "default" || name == "lo" || name == tunIfname) continue;
    if (strict(entry.path())) return true;
  }
  return false;
}

std::string tableName(std::uint32_t routingTable) {
  return "vpnextension_" + std::to_string(routingTable);
}

// The out chain copies the packet mark to the conntrack entry, for packets that carry `mark` only.
// The in chain puts it back on packets of those connections at prerouting, before the route lookup
// that needs it. Mangle priority comes after conntrack's own hook, so the entry is already
// attached.
std::string installScript(std::uint32_t routingTable, std::uint32_t mark) {
  const std::string t = "inet " + tableName(routingTable);
  const std::string m = hex(mark);
  // Made afresh (add, delete, add) so a table a killed run left with another mark is replaced.
  return "add table " + t + "; delete table " + t + "; add table " + t + "; add chain " + t +
         " out { type filter hook output priority mangle; policy accept; }; add rule " + t +
         " out meta mark " + m + " ct mark set meta mark; add chain " + t +
         " in { type filter hook prerouting priority mangle; policy accept; }; add rule " + t +
         " in ct mark " + m + " meta mark set ct mark";
}

// nft refuses to delete a table that does not exist; adding it first makes the delete work in both
// cases.
std::string removeScript(std::uint32_t routingTable) {
  const std::string t = "inet " + tableName(routingTable);
  return "add table " + t + "; delete table " + t;
}

util::Result<void> install(std::uint32_t routingTable, std::uint32_t mark) {
  return runNft(installScript(routingTable, mark), "nft: mark the replies of the core's sockets");
}

util::Result<void> remove(std::uint32_t routingTable) {
  return runNft(removeScript(routingTable), "nft: remove the reply marks");
}

}  // namespace platform::replymarks
