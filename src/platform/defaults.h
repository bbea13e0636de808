// Key/value settings that survive the process (the OS's user defaults): the app group's shared
// defaults and the extension's own. Kept as one JSON object per file, written atomically; a file
// that cannot be read or decoded counts as empty. With an empty path the values live in memory.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace platform {

class UserDefaults {
 public:
  explicit UserDefaults(std::string path = {});

  std::optional<nlohmann::json> object(const std::string& key) const;
  // The value when it is text / an array of texts / a bool; otherwise nothing.
  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;

  void set(const std::string& key, nlohmann::json value);
  void remove(const std::string& key);

 private:
  nlohmann::json load() const;  // under mu_
  void store(const nlohmann::json& all) const;

  const std::string path_;
  mutable std::mutex mu_;
  mutable nlohmann::json memory_ = nlohmann::json::object();
};

}  // namespace platform
