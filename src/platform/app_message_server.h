// App messages over a unix socket (the OS's provider messages): one message per connection, the
// reply (possibly empty) written back before the socket closes. Only this user and root may
// send: the sender's uid is checked with SO_PEERCRED and the socket file is mode 600. With a
// control group, members of that group (by their primary or a supplementary group, as the kernel
// reports the sender's credentials) may send too, and the socket file is mode 660 in that group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "util/result.h"

namespace platform {

inline constexpr std::size_t kMaxAppMessage = 1 << 20;

class AppMessageServer {
 public:
  // Answers one message; called on the server's thread, may block until the reply is known.
  using Handler = std::function<std::optional<std::string>(std::string message)>;

  // Listens on `path` (a stale socket file there is replaced).
  static util::Result<std::unique_ptr<AppMessageServer>> listen(
      const std::string& path, Handler handler, std::optional<gid_t> controlGroup = std::nullopt);
  ~AppMessageServer();  // stops and removes the socket file

 private:
  AppMessageServer(std::string path, int fd, Handler handler, std::optional<gid_t> controlGroup);
  void loop();
  void serve(int conn);

  std::string path_;
  int fd_;
  int wakeFd_;
  Handler handler_;
  std::optional<gid_t> controlGroup_;
  std::thread thread_;
};

// Whether a sender with these credentials may send: root, the user `self`, or (with a control
// group) a process whose primary or supplementary groups hold it.
bool appMessageSenderAllowed(uid_t uid, gid_t gid, std::span<const gid_t> groups, uid_t self,
                             std::optional<gid_t> controlGroup);

// A group by name or number; an error names what is wrong.
util::Result<gid_t> lookupGroup(const std::string& nameOrId);

// Sends `message` to the server at `path` and returns its reply.
util::Result<std::string> sendAppMessage(const std::string& path, const std::string& message);

}  // namespace platform
