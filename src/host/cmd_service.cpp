// `install-service` and `uninstall-service`: write the systemd unit that runs the provider as a
// service (and reload systemd), or stop, disable and remove it. No shell is involved: the unit's
// values are checked before they go into its text, and systemctl runs with a fixed argument
// vector.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "host/commands.h"
#include "host/host_options.h"
#include "host/service_unit.h"
#include "platform/app_message_server.h"
#include "platform/program.h"
#include "util/nofollow_file.h"

namespace host {

namespace {

// Shared by both commands; uninstall fills in only the unit's name, the folder and the reload
// flag.
struct ServiceArgs {
  ServiceUnitOptions unit;
  std::string unitDir = "/etc/systemd/system";
  bool noReload = false;
};

// This folder exists only where systemd is the running init, so a container or an image build
// without it skips the systemctl calls. A symbolic link in its place does not count.
bool systemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Failures stay here: a missing systemctl is passed over silently and a failed run is at most
// printed, so callers carry on in either case.
void systemctl(const std::vector<std::string>& args, bool quiet = false) {
  auto program = platform::findProgram("systemctl");
  if (!program) return;
  auto r = platform::runProgram(*program, args, "systemctl");
  if (!r && !quiet) std::cerr << "VpnExtension: " << r.error().text() << "\n";
}

std::optional<std::string> readSmallFile(const std::string& path) {
  // A symbolic link at the path fails to open and gives nullopt, just as a missing file does.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  // Reading stops at the end of the file, on a read error or once about 1 MiB is held, so a huge
  // file cannot fill memory; what was read so far is returned.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20)) text.append(buf, n);
  ::close(fd);
  return text;
}

// The profile must be readable by the service's user and by nobody else, as the run demands.
util::Result<void> checkProfileFor(const std::string& path, const std::string& user) {
  struct stat st {};
  // stat follows links, so owner and mode are those of the file the path leads to.
  if (::stat(path.c_str(), &st) != 0) {
    return util::fail("the profile " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return util::fail("the profile " + path + " is not a file");
  // Without --user the service runs as root, whose uid is 0.
  uid_t want = 0;
  if (!user.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown user is reported as a return of 0 with a null result, so both are tested. The
    // strings of `pw` point into `buf`, which must live as long as they are used.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return util::fail("no user " + user);
    }
    want = found->pw_uid;
  }
  if (st.st_uid != want) {
    return util::fail("the profile " + path + " must be owned by " +
                      (user.empty() ? std::string("root") : user) + ", the service's user");
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040 and fails, while 0600 and 0400
  // leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return util::fail("the profile " + path + " is open to others: chmod 600 it");
  }
  return {};
}

// The kernel's link names the running binary whatever argv[0] says; if it cannot be read the
// result is empty.
std::string thisExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Every check comes before the write, so a refused value leaves the disk untouched. Bad input
// returns 2; a foreign unit or a failed write returns 1.
int installService(ServiceArgs& a) {
  auto& u = a.unit;
  // Must be settled before the unit's text is made, since the text and the X_OK test below both
  // use it.
  if (u.executable.empty()) u.executable = thisExecutable();
  if (auto r = checkUnitName(u.name); !r) {
    std::cerr << "VpnExtension: " << r.error().text() << "\n";
    return 2;
  }
  if (auto r = checkUnitPath("the unit folder", a.unitDir); !r) {
    std::cerr << "VpnExtension: " << r.error().text() << "\n";
    return 2;
  }
  auto text = serviceUnitText(u);
  if (!text) {
    std::cerr << "VpnExtension: " << text.error().text() << "\n";
    return 2;
  }
  if (::access(u.executable.c_str(), X_OK) != 0) {
    std::cerr << "VpnExtension: the executable " << u.executable << " cannot be run\n";
    return 2;
  }
  if (auto r = checkProfileFor(u.profile, u.user); !r) {
    std::cerr << "VpnExtension: " << r.error().text() << "\n";
    return 2;
  }
  if (!u.controlGroup.empty()) {
    // Only the group's existence matters here; the gid found is not kept.
    if (auto g = platform::lookupGroup(u.controlGroup); !g) {
      std::cerr << "VpnExtension: --control-group: " << g.error().text() << "\n";
      return 2;
    }
  }
  const std::string path = a.unitDir + "/" + u.name + ".service";
  // A missing file or a unit written by an earlier install may be replaced, so installing again
  // updates it; another's unit stops the command.
  if (auto old = readSmallFile(path); old && !isOurServiceUnit(*old)) {
    std::cerr << "VpnExtension: " << path << " exists and was not written by install-service\n";
    return 1;
  }
  if (auto w = util::writeStateFileNoFollow(path, *text, 0644); !w) {
    std::cerr << "VpnExtension: cannot write " << path << ": " << w.error().text() << "\n";
    return 1;
  }
  std::cout << "wrote " << path << "\n";
  // systemd keeps its loaded copy of a unit until told to reload. The file stays written even if
  // this is skipped or fails.
  if (!a.noReload && systemdRuns()) systemctl({"daemon-reload"});
  // Nothing is enabled or started here; that is left to the user.
  std::cout << "start it with: systemctl enable --now " << u.name << ".service\n"
            << "its status: VpnExtension status --control-socket " << serviceControlSocket(u.name)
            << "\n";
  return 0;
}

int uninstallService(const ServiceArgs& a) {
  const auto& name = a.unit.name;
  // Name and folder are checked before they are joined into the path that is read and later
  // unlinked.
  if (auto r = checkUnitName(name); !r) {
    std::cerr << "VpnExtension: " << r.error().text() << "\n";
    return 2;
  }
  if (auto r = checkUnitPath("the unit folder", a.unitDir); !r) {
    std::cerr << "VpnExtension: " << r.error().text() << "\n";
    return 2;
  }
  const std::string path = a.unitDir + "/" + name + ".service";
  auto text = readSmallFile(path);
  // Nothing to remove counts as success, so a repeated uninstall returns 0.
  if (!text) {
    std::cout << "no unit " << path << ": nothing to remove\n";
    return 0;
  }
  if (!isOurServiceUnit(*text)) {
    std::cerr << "VpnExtension: " << path << " was not written by install-service: left alone\n";
    return 1;
  }
  // Stopped first: its run removes the tunnel's routes, rules and DNS settings on the way out.
  const bool reload = !a.noReload && systemdRuns();
  // Comes before the unlink because systemctl needs the unit file to disable it. Quiet, since a
  // failure does not hold up the removal. With --no-reload the service is neither stopped nor
  // disabled.
  if (reload) systemctl({"disable", "--now", name + ".service"}, true);
  if (::unlink(path.c_str()) != 0) {
    std::cerr << "VpnExtension: cannot remove " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // A second step after the unlink, so that systemd drops the unit it had loaded.
  if (reload) systemctl({"daemon-reload"});
  std::cout << "removed " << path << "\n";
  return 0;
}

// The options keep references into `a`, so it must outlive the parse; both callers hold it in a
// shared_ptr that their action captures.
void addUnitLocation(CLI::App& cmd, ServiceArgs& a) {
  cmd.add_option("--name", a.unit.name, "the unit's name (NAME.service)")->capture_default_str();
  cmd.add_option("--unit-dir", a.unitDir, "where the unit file goes")->capture_default_str();
  cmd.add_flag("--no-reload", a.noReload, "leave systemd alone (no daemon-reload, no stop)");
}

}  // namespace

CommandAction addInstallServiceCommand(CLI::App& app) {
  auto a = std::make_shared<ServiceArgs>();
  a->unit.executable.clear();  // this executable unless --exec says otherwise
  auto* cmd = app.add_subcommand("install-service",
                                 "Write the systemd unit that runs the provider from a profile");
  cmd->add_option("--profile", a->unit.profile,
                  "profile file (absolute; owned by the service's user, mode 600)")
      ->required();
  addUnitLocation(*cmd, *a);
  cmd->add_option("--exec", a->unit.executable,
                  "the VpnExtension the service runs (default: this one)");
  cmd->add_option("--user", a->unit.user,
                  "run as this user with CAP_NET_ADMIN only, not as root (needs --dns resolved "
                  "or none)");
  cmd->add_option("--control-group", a->unit.controlGroup,
                  "a group whose members may send app messages and ask the status");
  // Takes the same routing flags as `run` and `cleanup`, stored in the unit's own run options.
  addRoutingOptions(*cmd, a->unit.run);
  cmd->add_option("--data-dir", a->unit.run.dataDir, "the extension's private data folder")
      ->capture_default_str();
  return {cmd, [a] { return installService(*a); }};
}

CommandAction addUninstallServiceCommand(CLI::App& app) {
  auto a = std::make_shared<ServiceArgs>();
  auto* cmd = app.add_subcommand("uninstall-service",
                                 "Stop, disable and remove the unit install-service wrote");
  addUnitLocation(*cmd, *a);
  return {cmd, [a] { return uninstallService(*a); }};
}

}  // namespace host
