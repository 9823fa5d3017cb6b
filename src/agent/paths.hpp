// Where an installed agent lives, the default state directory, and the code
// file through which the installed service tells the desktop application its
// call code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace agent {

struct InstallPaths {
  std::string installDir;
  std::string program;
  std::string dataDir;
  std::string stateDir;  // the service agent's state directory
  std::string serviceConfig;
  std::string codeFile;
  std::string shortcut;
  std::string installLog;
};

// From the ProgramFiles and ProgramData environment variables, read at each call.
InstallPaths windowsPaths();
InstallPaths linuxPaths();
// The locations of the platform this is built for.
InstallPaths installPaths();

// The parent folder of a directory, for '/' and '\' separators alike; a
// trailing separator is ignored.
std::string parentDir(std::string_view dir);
// "code.txt" in the parent folder of stateDir.
std::string codeFileFor(std::string_view stateDir);

// Writes code, without a line end, to codeFileFor(stateDir) (0644); an empty
// code leaves the file as it is.
base::Result<void> publishCode(const std::string& stateDir, std::string_view code);
// The installed service's code, trimmed; empty when there is none.
std::string InstalledCode();
std::string installedCodeAt(const std::string& path);

// The user's configuration directory joined with "Velmora" and "agent", or
// "./velmora-agent-state" when there is none.
std::string defaultStateDir();

}  // namespace agent
