// The error object that crosses between the host and the platform (the OS's NSError): a domain, a
// code and text-valued user info. The host's own error family is carried in this shape too.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace platform {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

struct SystemError {
  std::string domain;
  long code = 0;
  std::map<std::string, std::string> userInfo;

  std::string localizedDescription() const {
    auto it = userInfo.find(kLocalizedDescriptionKey);
    if (it != userInfo.end()) return it->second;
    return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) +
           ".)";
  }
};
using SystemErrorRef = std::shared_ptr<const SystemError>;

inline SystemErrorRef makeSystemError(std::string domain, long code, std::string description) {
  return std::make_shared<const SystemError>(
      SystemError{std::move(domain), code, {{kLocalizedDescriptionKey, std::move(description)}}});
}

}  // namespace platform
