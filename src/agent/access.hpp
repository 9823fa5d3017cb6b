// The agent's `set-access` and `disable-access` commands: set or remove the
// device password from a shell on the device.
#pragma once

#include <string>
#include <vector>

namespace agent {

// Shortest device password the command accepts, in bytes of UTF-8.
inline constexpr size_t kMinAccessPasswordBytes = 6;

// Both return on success; errors are fatal (status 1), flag errors end the
// process with status 2.
void setAccessMain(std::vector<std::string> args);
void disableAccessMain(std::vector<std::string> args);

}  // namespace agent
