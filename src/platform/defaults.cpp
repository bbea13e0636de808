#include "platform/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "util/log.h"
#include "util/nofollow_file.h"

namespace platform {

namespace {
constexpr std::size_t kMaxFile = 4 << 20;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {}

nlohmann::json UserDefaults::load() const {
  if (path_.empty()) return memory_;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nlohmann::json::object();
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || text.size() + n > kMaxFile) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  return doc;
}

void UserDefaults::store(const nlohmann::json& all) const {
  if (path_.empty()) {
    memory_ = all;
    return;
  }
  // Through a private temporary file and a rename: a reader sees the old file or the new one.
  std::string text = all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = util::writeStateFileNoFollow(path_, text, 0600);
  if (!written) {
    util::log::warn("defaults: cannot write", {{"path", path_}, {"err", written.error()}});
  }
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto all = load();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  auto all = load();
  all[key] = std::move(value);
  store(all);
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  auto all = load();
  if (all.erase(key) == 0) return;
  store(all);
}

}  // namespace platform
