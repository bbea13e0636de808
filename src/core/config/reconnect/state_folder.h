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

#include "util/result.h"

namespace config::reconnect {

inline constexpr std::string_view kNoPrivateDirectory = "reconnect verdict: no private directory";
inline constexpr std::string_view kStateLogUntrusted =
    "state log: not a regular single-link file of this user or the directory's owner";

// Files the host reads; files that hold the client identity or proof use kPrivateStateFileMode.
constexpr mode_t stateFileMode() {
  return 0644;
}
inline constexpr mode_t kPrivateStateFileMode = 0600;

// The build's brand word; file names get "-<brand>" when it is not the default brand.
inline constexpr std::string_view kBrandWord = "QUILL";

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A checked handle on the state folder, with what the folder was when checked.
struct StateRoot {
  UniqueFd fd;
  struct stat st {};
};

// Checks the folder (exists, a directory and not a link to one, not writable by others, not
// swapped between the look and the open) and opens a handle on it. A folder that fails the rules
// is reported once at warning level.
util::Result<StateRoot> openReconnectStateRoot(const std::string& folder);

// Creates `path` through an exclusive temporary file in the same folder and a rename, so a reader
// sees the old bytes or the new ones and a planted link is replaced, never followed.
util::Result<void> writeStateFileNoFollow(const std::string& path, std::string_view bytes,
                                          mode_t mode);

// Reads a regular single-link file of this user, the super-user or the folder's owner; refuses
// anything else and a file larger than `limit` bytes.
util::Result<std::string> readStateFileNoFollow(const std::string& path, std::size_t limit);
// The same for a file that only this user or the super-user may have written.
util::Result<std::string> readStateFileNoFollowOwnerOnly(const std::string& path,
                                                         std::size_t limit);

// Opens a log-like state file for appending or reading, creating it when asked and absent. The
// flags O_CREAT, O_TRUNC and O_EXCL of the caller are handled here.
util::Result<UniqueFd> openStateLogNoFollow(const std::string& path, int flags, bool create,
                                            mode_t mode);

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
