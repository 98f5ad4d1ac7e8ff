#pragma once

namespace app {

// The installation sequence: runs once on the main thread and returns the
// process's exit status (or ends the process itself where a step says so).
int RunInstallation(int argc, char** argv);

}  // namespace app
