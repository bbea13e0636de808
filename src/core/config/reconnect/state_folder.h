// The state folder and the guarded file helpers every small state file of the core goes through.
// The folder must be a real directory that others cannot write to; every operation then works
// through a handle on it, relative to that handle, so a symbolic link or a swapped folder planted
// by someone else is never followed, and a name can never lead outside the folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/nofollow_file.h"
#include "util/result.h"

namespace config::reconnect {

// Files the host reads; files that hold the client identity or proof use kPrivateStateFileMode.
constexpr mode_t stateFileMode() {
  return 0644;
}

// The build's brand word; file names get "-<brand>" when it is not the default brand.
inline constexpr std::string_view kBrandWord = "QUILL";

using util::kNoPrivateDirectory;
using util::kPrivateStateFileMode;
using util::kStateLogUntrusted;
using util::openReconnectStateRoot;
using util::openStateLogNoFollow;
using util::readStateFileNoFollow;
using util::readStateFileNoFollowOwnerOnly;
using util::StateRoot;
using util::UniqueFd;
using util::writeStateFileNoFollow;

// The engine log folder, which is also the state folder when set (empty clears).
void setEngineLogDir(std::string dir);
std::string engineLogDir();
// The engine log folder when set, else $TMPDIR, else "/tmp".
std::string stateFolder();
// The file name for `name`: with "-<brand>" before the extension when no engine log folder is
// set and the brand is a short word other than the default.
std::string stateFileName(std::string_view name, std::string_view brand, bool engineLogDirSet);
std::string stateFilePath(std::string_view name);

}  // namespace config::reconnect
