// Whole-file reads and writes with explicit permissions. Persistent files are
// replaced atomically so a crash never leaves a half-written one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

// The directory part of path ("." when there is none).
std::string dirOf(const std::string& path);
// dir/name, without doubling a trailing slash; name alone when dir is empty.
std::string joinPath(const std::string& dir, std::string_view name);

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

// An exclusive advisory lock on a file, held until the object goes away (or
// the process ends, whatever way it ends).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

 private:
  int fd_ = -1;
};

// Locks path (created 0600 if missing). With wait false a lock held by
// another process fails at once with an error of kind Exist.
Result<FileLock> lockFile(const std::string& path, bool wait);

// Opens path for appending, creating it with mode (logs).
Result<FilePtr> openAppend(const std::string& path, unsigned mode = 0600);

}  // namespace base
