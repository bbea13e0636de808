// Small files read and written without ever following a link planted by someone else: the
// folder must be a real directory that others cannot write to; every operation then works
// through a handle on it, relative to that handle, so a symbolic link or a swapped folder is
// never followed, and a name can never lead outside the folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

inline constexpr std::string_view kNoPrivateDirectory = "reconnect verdict: no private directory";
inline constexpr std::string_view kStateLogUntrusted =
    "state log: not a regular single-link file of this user or the directory's owner";

inline constexpr mode_t kPrivateStateFileMode = 0600;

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
Result<StateRoot> openReconnectStateRoot(const std::string& folder);

// Creates `path` through an exclusive temporary file in the same folder and a rename, so a reader
// sees the old bytes or the new ones and a planted link is replaced, never followed.
Result<void> writeStateFileNoFollow(const std::string& path, std::string_view bytes, mode_t mode);

// Reads a regular single-link file of this user, the super-user or the folder's owner; refuses
// anything else and a file larger than `limit` bytes.
Result<std::string> readStateFileNoFollow(const std::string& path, std::size_t limit);
// The same for a file that only this user or the super-user may have written.
Result<std::string> readStateFileNoFollowOwnerOnly(const std::string& path, std::size_t limit);

// Opens a log-like state file for appending or reading, creating it when asked and absent. The
// flags O_CREAT, O_TRUNC and O_EXCL of the caller are handled here.
Result<UniqueFd> openStateLogNoFollow(const std::string& path, int flags, bool create, mode_t mode);

}  // namespace util
