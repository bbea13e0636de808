// Watches one file for being rewritten by another program: written in place, replaced by a
// rename, made a link, or removed. Used to notice a DHCP client or network manager writing
// resolv.conf while the tunnel holds it. inotify on the file's folder (renames and new names) and
// on the file itself (in-place writes, also through a bind mount whose folder sees nothing).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/result.h"

namespace platform {

class FileWatch {
 public:
  // `onChange` runs on the watch's own thread after each batch of events that touched `path`
  // (our own writes included: the callee decides whether the content is still its own). It must
  // not block or destroy the watch.
  static util::Result<std::unique_ptr<FileWatch>> start(const std::string& path,
                                                        std::function<void()> onChange);
  // Stops the thread and waits for it.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  const std::string& path() const { return path_; }

 private:
  FileWatch(std::string path, std::string base, int inotifyFd, int wakeFd, int dirWd,
            std::function<void()> onChange);
  void loop();
  // (Re)watches the file now at `path_`: a rename puts another inode there.
  void watchFile();

  const std::string path_;
  const std::string base_;  // the name inside the folder
  const int inotifyFd_;
  const int wakeFd_;
  const int dirWd_;
  int fileWd_ = -1;  // watch thread only
  const std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace platform
