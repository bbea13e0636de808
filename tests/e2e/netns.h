// Network namespaces made by a test and always removed: closed hosts (no link to the root
// namespace, no route out) joined by veth pairs.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// Runs a shell command; returns its exit status. Output goes to the test log.
int sh(const std::string& cmd);
// True when this process may create namespaces (root, iproute2 present).
bool canCreateNamespaces();

class NetNs {
 public:
  // Creates a namespace named "<prefix>-<pid>-<n>" with its loopback up.
  explicit NetNs(const std::string& prefix);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // Runs "ip -n NAME ARGS"; returns true on success.
  bool ip(const std::string& args) const;

 private:
  std::string name_;
};

// Links `a` and `b` with a veth pair: `ifA` with `addrA` (CIDR) in `a`, `ifB` with `addrB` in `b`.
bool linkVeth(const NetNs& a, const std::string& ifA, const std::string& addrA, const NetNs& b,
              const std::string& ifB, const std::string& addrB);

// Moves the calling thread into a namespace until destroyed. Sockets made meanwhile stay in it.
class EnterNs {
 public:
  explicit EnterNs(const NetNs& ns);
  ~EnterNs();
  EnterNs(const EnterNs&) = delete;
  EnterNs& operator=(const EnterNs&) = delete;
  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

}  // namespace e2e
