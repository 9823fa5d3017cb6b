// Runs a real program for end-to-end checks and collects what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// argv[0] is passed as given, so a test can pose as a renamed copy; path is
// what gets executed.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& argv,
                         const std::string& input = {});

// Called in a forked child: it is killed when the test process ends, even
// by a crash, so no server or agent outlives the test that started it.
// parent is the test process's pid, taken before the fork.
void dieWithParent(pid_t parent);

}  // namespace testsupport
