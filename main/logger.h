#pragma once

#include "applog/log.h"

namespace app {

// The logger of module "main", created at start-up before the sequence runs.
extern applog::ModuleLogger logger;

}  // namespace app
