// Running the system's own tools (resolvectl, nft): found on PATH (absolute folders only), run
// without a shell with a fixed argument vector and a fixed environment, waited for with a limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

// An executable `name` in PATH (or the usual folders when PATH is unset); relative PATH entries
// do not count.
std::optional<std::string> findProgram(const std::string& name);

// Runs `program` with `args` and waits for it, at most 10 s; a status other than 0 is an error
// that names `what` and the status.
util::Result<void> runProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& what);

}  // namespace platform
