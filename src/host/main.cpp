#include "host/cli.h"
#include "host/provider_runtime.h"
#include "util/runtime.h"

int main(int argc, char** argv) {
  const int rc = host::runCommandLine(argc, argv);
  // The host's queued work is done while the core's pool still serves it; then the pool ends,
  // before the libraries' exit handlers run.
  host::ProviderRuntime::finishReal();
  util::Runtime::stopGlobal();
  return rc;
}
