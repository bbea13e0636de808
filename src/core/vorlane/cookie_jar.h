// The reporter's persistent cookies: what the collector sets comes back on later reports, across
// sessions, kept in one private file of the service's folder. Host-only and domain cookies, paths,
// Secure, Max-Age and Expires are honoured; what a server may make us keep is bounded.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_url.h"
#include "util/result.h"

namespace vorlane {

class CookieJar {
 public:
  static constexpr std::size_t kMaxCookies = 300;
  static constexpr std::size_t kMaxCookieBytes = 4096;

  // Loads `file` when it exists (a damaged file is started over, never fatal). The folder is made
  // private first; its failure is the caller's error.
  static util::Result<std::shared_ptr<CookieJar>> open(std::string file);

  // Takes the Set-Cookie values of a reply to `url`, saving the file when something changed.
  void store(const net::HttpUrl& url, const std::vector<std::string>& setCookies,
             std::int64_t nowUnix);
  // The Cookie header for a request to `url`; empty when none applies.
  std::string header(const net::HttpUrl& url, std::int64_t nowUnix) const;

  std::size_t size() const;

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool hostOnly = true, secure = false;
    std::optional<std::int64_t> expires;  // Unix seconds; none: kept with the file
  };
  explicit CookieJar(std::string file) : file_(std::move(file)) {}
  void loadLocked();
  void saveLocked() const;
  static std::string requestHost(const net::HttpUrl& url);

  const std::string file_;
  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;
};

}  // namespace vorlane
