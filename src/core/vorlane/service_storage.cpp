#include "core/vorlane/service_storage.h"

#include <cstdlib>
#include <filesystem>

#include "core/vorlane/vorlane.h"
#include "util/log.h"

namespace vorlane {

namespace {

// Like the usual user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
util::Result<std::filesystem::path> userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p;
    return util::fail("path in $XDG_CONFIG_HOME is relative");
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config";
  return util::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace

bool validServiceId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

util::Result<void> EraseServiceStorage(std::string_view serviceID) {
  // The id names one folder: anything that could reach outside "services" is refused.
  if (!validServiceId(serviceID)) return util::fail("invalid service id");
  std::filesystem::path base;
  if (auto dir = GetBackendConfig().DataDir(); !dir.empty()) {
    base = dir;
  } else {
    auto user = userConfigDir();
    if (!user) return util::fail(util::Error::wrap("failed to get user config dir", user.error()));
    base = *user / kClientConfigFolder;
  }
  auto dir = base / "services" / std::string(serviceID);
  util::log::debug("Removing service storage", {{"dir", dir.string()}});
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points to.
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return util::fail(util::Error::fromCode(ec, "remove " + dir.string()));
  }
  return {};
}

}  // namespace vorlane
