// What every fuzz target shares: how a broken property ends the run, and a
// scratch directory for targets that go through files. Each target is its
// own executable, so the definitions below live once per program.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// Undefined behaviour ends the run like a crash, so the input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fuzzsupport {

[[noreturn]] inline void failure(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A new directory named after the target, on a memory file system where
// there is one (the stores sync each write, which costs nothing there),
// removed when the program exits normally.
inline std::string scratchDir(std::string_view target) {
  std::error_code ec;
  std::filesystem::path root =
      std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string tmpl = (root / ("fuzz-" + std::string(target) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) failure("mkdtemp");
  static std::string made;
  made = tmpl;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return tmpl;
}

}  // namespace fuzzsupport
