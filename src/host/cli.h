// The command line of VpnExtension, the user's interface to the extension process.
#pragma once

namespace host {

// Parses the arguments and runs the chosen subcommand; returns the process exit code.
int runCommandLine(int argc, char** argv);

}  // namespace host
