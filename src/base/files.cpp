/*
 * Wraps POSIX file calls in Result-returning helpers: whole-file reads capped by a byte count,
 * plain and atomic whole-file writes, recursive directory creation, append streams and exclusive
 * flock locks. Most opens go through openRetry, which adds O_CLOEXEC and retries on EINTR, and the
 * local Fd guard closes the descriptor on every early return. Write paths close explicitly through
 * Fd::close, so a failing close becomes an error instead of being lost in a destructor. Reads run
 * readUpTo then readAll, which reads at most one byte past the limit so a file that is too large
 * can be told from one that exactly fits.
 */
#include "base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace base {

namespace {

// Closes the descriptor when leaving scope unless released.
class Fd {
 public:
  // Takes ownership of fd; a negative value means there is nothing to close, so the result of a
  // failed open can be wrapped directly.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write may surface here.
  int close() {
    int rc = ::close(fd_);
    // The descriptor is marked closed even when close fails, so the destructor never closes the
    // same number a second time.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// mode matters only when flags include O_CREAT.
int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data; returns 0 or an errno value.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked; the loop drops what was written and retries with
    // the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads until end of file, or until more than limit bytes were seen.
// Returns 0 or an errno value.
int readAll(int fd, std::string& out, size_t limit) {
  char buf[64 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    // Each read is capped so that at most limit + 1 bytes are ever held. With limit 10 and 8 bytes
    // already read, want becomes 3; reaching 11 bytes stops the loop.
    if (limit - out.size() + 1 < want) want = limit - out.size() + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    // Holding more than limit bytes proves the file is too large; the caller decides whether that
    // is an error.
    if (out.size() > limit) return 0;
  }
}

Result<std::string> readUpTo(const std::string& path, size_t limit) {
  Fd fd(openRetry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return fail(fromErrno("open", path, errno));
  std::string out;
  struct stat st {};
  // Only a regular file's size is a usable hint, and the extra byte leaves room for the over-limit
  // read. If fstat fails, the read still proceeds without the reservation.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  if (int err = readAll(fd.get(), out, limit)) return fail(fromErrno("read", path, err));
  return out;
}

}  // namespace

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fromErrno("mkdir", path, ENOTDIR));
  }
  // Parents first, ignoring trailing slashes.
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.find_last_of('/', end);
    // slash > 0 stops at the root, where the parent of "/a" would be the empty string. For
    // "a/b/c/", end is at 'c' and slash is at 3, so "a/b" is made first.
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      if (auto r = makeDirs(parent, mode); !r) return r;
    }
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // errno is saved before stat can overwrite it.
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fromErrno("mkdir", path, err));
  }
  return {};
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(fromErrno("open", path, errno));
  // An existing file keeps its old mode on open; fix it before writing.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(fromErrno("chmod", path, errno));
  if (int err = writeAll(fd.get(), data)) return fail(fromErrno("write", path, err));
  // A close error may be the first report of a failed write, so it is not left to the destructor.
  if (fd.close() != 0) return fail(fromErrno("close", path, errno));
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = dirOf(path);
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // The temporary sits beside the target, so rename stays within one directory. A dir of "/"
  // becomes "" to avoid a double slash, giving "/.name.tmp-XXXXXX".
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".tmp-XXXXXX";
  // mkostemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(fromErrno("open", tmpl, errno));
  std::string tmp(name.data());

  // Handles every failure up to and including the rename; the fd check avoids a second close after
  // Fd::close has already run.
  auto abandon = [&](Error e) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return abandon(fromErrno("chmod", tmp, errno));
  if (int err = writeAll(fd.get(), data)) return abandon(fromErrno("write", tmp, err));
  if (::fsync(fd.get()) != 0) return abandon(fromErrno("sync", tmp, errno));
  if (fd.close() != 0) return abandon(fromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(fromErrno("rename", path, errno));

  // The rename is durable only once the directory entry is on disk.
  Fd dfd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  // From here on, failures skip abandon: the rename is done, path already holds the new data and
  // no temporary remains.
  if (dfd.get() < 0) return fail(fromErrno("open", dir, errno));
  if (::fsync(dfd.get()) != 0) return fail(fromErrno("sync", dir, errno));
  return {};
}

// SIZE_MAX - 1 keeps limit + 1 in readAll from wrapping to zero.
Result<std::string> readFile(const std::string& path) { return readUpTo(path, SIZE_MAX - 1); }

Result<std::string> readFileBounded(const std::string& path, size_t maxBytes) {
  auto data = readUpTo(path, maxBytes);
  if (!data) return data;
  // readUpTo stops once it exceeds maxBytes, so a larger size means the file did not fit.
  if (data->size() > maxBytes)
    return fail(Error(fmt::format("read {}: file larger than {} bytes", path, maxBytes), ErrorKind::TooLarge));
  return data;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // Any successful stat counts, whatever the file type; a failed stat, such as on a broken
  // symbolic link, reads as absent.
  return ::stat(path.c_str(), &st) == 0;
}

Result<FilePtr> openAppend(const std::string& path, unsigned mode) {
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, static_cast<mode_t>(mode));
  if (fd < 0) return fail(fromErrno("open", path, errno));
  // On success the FILE owns the descriptor and FilePtr's fclose closes both; on failure the
  // descriptor is closed here by hand.
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(fromErrno("open", path, err));
  }
  return FilePtr(f);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Closing the current descriptor releases the lock held through it before the other object's
    // descriptor is taken over; the moved-from object is left with -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> lockFile(const std::string& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fromErrno("open", path, errno));
  int r;
  // Only EINTR is retried. With wait, flock blocks until the lock is free; without it, LOCK_NB
  // makes a held lock fail with EWOULDBLOCK.
  while ((r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error(fmt::format("{} is locked by another process", path), ErrorKind::Exist));
    return fail(fromErrno("lock", path, err));
  }
  // The descriptor stays open inside FileLock, which keeps the lock held.
  return FileLock(fd);
}

}  // namespace base
