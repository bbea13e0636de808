/*
 * Passes the arguments on; the runner's result becomes the exit status.
 */
#include "host/cli.h"

int main(int argc, char** argv) { return host::runCommandLine(argc, argv); }
