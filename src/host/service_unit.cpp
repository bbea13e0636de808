#include "host/service_unit.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace host {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Plain characters only: nothing systemd expands (% $), quotes or escapes (" ' \), splits
// (blanks, ;) or ends a line with.
bool isPlainPathChar(char c) {
  return isAlnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
         c == ':' || c == '@' || c == '=';
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// A folder under /var/lib as systemd's StateDirectory= names it, or empty.
std::string stateDirectoryName(const std::string& path) {
  const std::string root = "/var/lib/";
  if (path.rfind(root, 0) != 0 || path.size() == root.size()) return {};
  auto rel = path.substr(root.size());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return rel;
}

// A refused value as an error shows it: as it is when it is printable, otherwise not at all (a
// line break in an error would start a line of its own wherever the error goes).
std::string shown(const std::string& value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "(not shown)";
  }
  return value;
}

}  // namespace

util::Result<void> checkUnitName(const std::string& name) {
  if (name.empty() || name.size() > 64 || !isAlnum(name.front())) {
    return util::fail(
        "the service name must start with a letter or digit and have at most 64 "
        "characters: " +
        shown(name));
  }
  for (char c : name) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.') {
      return util::fail("the service name may hold letters, digits, '-', '_' and '.' only: " +
                        shown(name));
    }
  }
  if (name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0) {
    return util::fail("the service name is given without \".service\": " + name);
  }
  return {};
}

util::Result<void> checkUnitPath(const std::string& what, const std::string& path) {
  if (path.empty() || path.front() != '/') return util::fail(what + " must be an absolute path");
  if (path.size() > 1024) return util::fail(what + " is too long");
  for (char c : path) {
    if (!isPlainPathChar(c)) {
      bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      return util::fail(
          what + " holds " +
          (control ? std::string("a control character") : "'" + std::string(1, c) + "'") +
          ", which a unit file cannot carry as plain text: " + shown(path));
    }
  }
  // "." and ".." segments would make the path mean something else than it reads.
  std::stringstream segments(path);
  for (std::string seg; std::getline(segments, seg, '/');) {
    if (seg == "." || seg == "..") return util::fail(what + " holds a '.' or '..' part: " + path);
  }
  return {};
}

util::Result<void> checkAccountName(const std::string& what, const std::string& name) {
  bool ok = !name.empty() && name.size() <= 32 &&
            ((name.front() >= 'a' && name.front() <= 'z') || name.front() == '_' ||
             (name.front() >= '0' && name.front() <= '9'));
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!ok) {
    return util::fail(what +
                      " must be a lower-case account name or a number (letters, digits, "
                      "'_', '-'; at most 32): " +
                      shown(name));
  }
  return {};
}

std::string serviceControlSocket(const std::string& name) {
  return "/run/" + name + "/control.sock";
}

util::Result<std::string> serviceUnitText(const ServiceUnitOptions& o) {
  if (auto r = checkUnitName(o.name); !r) return util::fail(r.error());
  for (auto [what, path] : {std::pair<std::string, std::string>{"the executable", o.executable},
                            {"the profile path", o.profile},
                            {"the state folder", o.run.routing.stateDir},
                            {"the data folder", o.run.dataDir},
                            {"the resolv.conf path", o.run.routing.resolvConfPath}}) {
    if (auto r = checkUnitPath(what, path); !r) return util::fail(r.error());
  }
  const auto& r = o.run.routing;
  if (r.ifname.empty() || r.ifname.size() > 15) {
    return util::fail("the interface name must have 1 to 15 characters");
  }
  for (char c : r.ifname) {
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.') {
      return util::fail("the interface name may hold letters, digits, '-', '_' and '.' only");
    }
  }
  if (r.mark == 0) return util::fail("--mark must not be 0");
  auto dns = platform::parseDnsMode(o.run.dnsMode);
  if (!dns) return util::fail("--dns: expected auto, resolved, resolvconf or none");
  if (!o.user.empty()) {
    if (auto c = checkAccountName("the service user", o.user); !c) return util::fail(c.error());
    if (o.user == "root" || o.user == "0") {
      return util::fail("the service user root is the default: leave --user out");
    }
    // resolv.conf and the saved copy are root's files; the other modes need CAP_NET_ADMIN alone.
    if (*dns != platform::DnsMode::kResolved && *dns != platform::DnsMode::kNone) {
      return util::fail(
          "a service without full root needs --dns resolved or none (the "
          "resolvconf mode, also as auto's fallback, writes root's resolv.conf)");
    }
  }
  if (!o.controlGroup.empty()) {
    if (auto c = checkAccountName("the control group", o.controlGroup); !c) {
      return util::fail(c.error());
    }
  }

  // The routing options are the same for cleanup and run: cleanup finds what a run with them
  // left behind.
  std::string routing = " --ifname " + r.ifname + " --mark " + hex(r.mark) + " --table " +
                        std::to_string(r.table) + " --rule-priority " +
                        std::to_string(r.rulePriority) + " --dns " + platform::dnsModeName(*dns) +
                        " --resolv-conf " + r.resolvConfPath + " --state-dir " + r.stateDir;
  std::vector<std::string> stateDirs;
  for (const auto& p : {o.run.dataDir, r.stateDir}) {
    auto n = stateDirectoryName(p);
    if (!n.empty()) stateDirs.push_back(n);
  }

  std::ostringstream u;
  u << kServiceUnitMarker << "\n"
    << "# `VpnExtension uninstall-service --name " << o.name << "` removes it.\n"
    << "[Unit]\n"
    << "Description=Vorlane packet tunnel (VpnExtension)\n"
    << "Wants=network-online.target\n"
    << "After=network-online.target\n"
    << "\n"
    << "[Service]\n"
    << "Type=notify\n"
    << "NotifyAccess=main\n"
    << "ExecStartPre=" << o.executable << " cleanup" << routing << "\n"
    << "ExecStart=" << o.executable << " run --profile " << o.profile << routing << " --data-dir "
    << o.run.dataDir << " --control-socket " << serviceControlSocket(o.name);
  if (!o.controlGroup.empty()) u << " --control-group " << o.controlGroup;
  u << "\n"
    << "Restart=on-failure\n"
    << "RestartSec=5s\n"
    << "TimeoutStartSec=90s\n"
    << "TimeoutStopSec=30s\n"
    << "RuntimeDirectory=" << o.name
    << "\n"
    // The socket's own mode and the sender check decide who may send; the folder only has to
    // let the control group through.
    << "RuntimeDirectoryMode=" << (o.controlGroup.empty() ? "0700" : "0755") << "\n";
  if (!stateDirs.empty()) {
    u << "StateDirectory=";
    for (std::size_t i = 0; i < stateDirs.size(); ++i) u << (i ? " " : "") << stateDirs[i];
    u << "\n"
      << "StateDirectoryMode=0700\n";
  }
  if (!o.user.empty()) {
    u << "User=" << o.user << "\n";
    if (!o.controlGroup.empty()) u << "SupplementaryGroups=" << o.controlGroup << "\n";
    u << "AmbientCapabilities=CAP_NET_ADMIN\n"
      << "CapabilityBoundingSet=CAP_NET_ADMIN\n"
      << "NoNewPrivileges=yes\n";
  }
  u << "\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

bool isOurServiceUnit(const std::string& text) {
  return text.rfind(std::string(kServiceUnitMarker) + "\n", 0) == 0;
}

}  // namespace host
