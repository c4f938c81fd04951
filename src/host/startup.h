#pragma once
// The process entry: logger, command line, configuration, logger-socket check, the
// signal routing and the hand-over to the request server.

namespace zendrels::host {

// Runs the plugin over the process arguments and returns the exit status.
int RunPlugin(int argc, char** argv);

}  // namespace zendrels::host
