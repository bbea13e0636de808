#include <CLI/CLI.hpp>

#include "host/commands.h"

namespace host {

// Not offered yet: registers nothing, so the command line refuses the name.
CommandAction addNormalizeCommand(CLI::App&) { return {}; }

}  // namespace host
