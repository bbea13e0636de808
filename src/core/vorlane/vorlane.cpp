#include "core/vorlane/vorlane.h"

#include <csignal>

#include "core/vorlane/method_table.h"

namespace vorlane {

namespace {
// A write to a closed socket must come back as an error, not end the process.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

std::string BackendConfig::DataDir() const {
  std::lock_guard lock(mu_);
  return dataDir_;
}

void BackendConfig::SetDataDir(std::string dir) {
  std::lock_guard lock(mu_);
  dataDir_ = std::move(dir);
}

BackendConfig& GetBackendConfig() {
  static BackendConfig* config = new BackendConfig();
  return *config;
}

InvokeMethodResult InvokeMethod(std::string_view method, std::string_view input) {
  return MethodTable::standard().dispatch(method, input);
}

}  // namespace vorlane
