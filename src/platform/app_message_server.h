// App messages over a unix socket (the OS's provider messages): one message per connection, the
// reply (possibly empty) written back before the socket closes. Only this user and root may
// send: the sender's uid is checked with SO_PEERCRED and the socket file is mode 600.
#pragma once

#include <functional>
#include <optional>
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
  static util::Result<std::unique_ptr<AppMessageServer>> listen(const std::string& path,
                                                                Handler handler);
  ~AppMessageServer();  // stops and removes the socket file

 private:
  AppMessageServer(std::string path, int fd, Handler handler);
  void loop();
  void serve(int conn);

  std::string path_;
  int fd_;
  int wakeFd_;
  Handler handler_;
  std::thread thread_;
};

// Sends `message` to the server at `path` and returns its reply.
util::Result<std::string> sendAppMessage(const std::string& path, const std::string& message);

}  // namespace platform
