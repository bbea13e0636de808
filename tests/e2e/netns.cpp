/*
 * Builds test networks by shelling out to iproute2 and moves threads between them with setns. A
 * NetNs owns a named namespace from constructor to destructor, and linkVeth joins two of them.
 * EnterNs opens the name's file under /run/netns, so the NetNs has to exist first.
 */
#include "e2e/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace e2e {

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

bool canCreateNamespaces() { return geteuid() == 0 && sh("command -v ip >/dev/null 2>&1") == 0; }

namespace {
std::atomic<int> counter{0};
}

NetNs::NetNs(const std::string& prefix)
    : name_(prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++)) {
  sh("ip netns del " + name_ + " 2>/dev/null");
  sh("ip netns add " + name_);
  ip("link set lo up");
}

NetNs::~NetNs() { sh("ip netns del " + name_ + " 2>/dev/null"); }

bool NetNs::ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args) == 0; }

bool linkVeth(const NetNs& a, const std::string& ifA, const std::string& addrA, const NetNs& b,
              const std::string& ifB, const std::string& addrB) {
  return a.ip("link add " + ifA + " type veth peer name " + ifB + " netns " + b.name()) &&
         a.ip("addr add " + addrA + " dev " + ifA) && a.ip("link set " + ifA + " up") &&
         b.ip("addr add " + addrB + " dev " + ifB) && b.ip("link set " + ifB + " up");
}

EnterNs::EnterNs(const NetNs& ns) {
  // setns moves only the calling thread, so the way back is that thread's own namespace
  // (thread-self, not self), and it has to be opened before the move.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

EnterNs::~EnterNs() {
  if (original_ >= 0) {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
}

}  // namespace e2e
