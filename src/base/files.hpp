// Whole-file reads and writes with explicit permissions. Persistent files are
// replaced atomically so a crash never leaves a half-written one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Creates path and its missing parents with mode; fine when it already is a
// directory.
Result<void> makeDirs(const std::string& path, unsigned mode = 0700);

// Creates or truncates path and writes data; mode is applied also when the
// file existed, before anything is written.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// Replaces path with data through a uniquely named temporary file in the same
// directory (written, flushed to disk, given mode, renamed over path; the
// directory is flushed too). On failure the temporary is removed and path is
// left as it was.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

Result<std::string> readFile(const std::string& path);
// Like readFile, but a file larger than maxBytes is an error of kind TooLarge.
Result<std::string> readFileBounded(const std::string& path, size_t maxBytes);

bool fileExists(const std::string& path);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens path for appending, creating it with mode (logs).
Result<FilePtr> openAppend(const std::string& path, unsigned mode = 0600);

}  // namespace base
