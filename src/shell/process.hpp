// The platform's side of a shell: one started child and its three pipe ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace shell::detail {

enum class Stream { Stdout, Stderr };

// What the child ended with: an exit code, or an error when it ended by a
// signal or the wait failed.
struct ExitStatus {
  std::int64_t code = -1;
  std::optional<base::Error> err;
};

class Process {
 public:
  virtual ~Process() = default;

  virtual int pid() const = 0;

  // Blocks until all bytes are written, the input is closed (kind Closed) or
  // the write fails.
  virtual base::Result<void> writeStdin(std::string_view bytes) = 0;
  // Also ends a write that is blocked at that moment.
  virtual base::Result<void> closeStdin() = 0;

  // One read of an output pipe into buf: 0 at end of stream. With wait, blocks
  // for data and fails with kind Canceled once stopReads was called; without,
  // returns only what is there already (0 when nothing is).
  virtual base::Result<std::size_t> read(Stream s, std::span<char> buf, bool wait) = 0;
  virtual void stopReads() = 0;
  // Once no read is running any more.
  virtual void closeOutputs() = 0;

  // Blocks until the child has ended, without releasing it, so kill can still
  // reach what it left behind.
  virtual void waitEnded() = 0;
  // Releases the child and tells how it ended; kill does nothing afterwards.
  virtual ExitStatus reap() = 0;
  virtual void kill() = 0;
};

// Starts program with its standard streams on new pipes; the child inherits
// the environment and working directory and no other handle of this process.
base::Result<std::unique_ptr<Process>> start(const Program& program);

}  // namespace shell::detail
