#pragma once

#include <functional>
#include <string>

namespace installer {

// Receives one finished progress message; called synchronously.
using Callback = std::function<void(const std::string& message)>;

}  // namespace installer
