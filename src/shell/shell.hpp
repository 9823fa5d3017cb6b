// A command interpreter run as a child process with three pipes: what is
// written goes to its standard input, its output comes back through callbacks
// from the package's own threads, and its end is reported once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace shell {

// stream is "stdout" or "stderr"; bytes is a fresh copy of one read. The
// callback may block: that holds back the reading of that stream.
using OutputFn = std::function<void(std::string_view stream, std::string bytes)>;
// code 0 and no error on a clean exit; the status and "exit status N" when it is
// non-zero; -1 and an error when the child ended by a signal or could not be waited for.
using ExitFn = std::function<void(int code, std::optional<base::Error> err)>;

namespace detail {
class Process;
struct Runner;
}

// One running interpreter. Owned by shared_ptr; the package's threads hold it
// too, so it stays valid until the exit callback has run.
class Session {
 public:
  struct Private;  // only Open constructs sessions
  Session(Private, std::unique_ptr<detail::Process> proc);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes all bytes to the child's standard input. Fails once the input is
  // closed or the child no longer reads it.
  base::Result<void> Write(std::string_view bytes);
  // The child sees end of input.
  base::Result<void> CloseStdin();
  // Closes the input and ends the child by force (with everything it started,
  // where the platform allows). Only the first call acts.
  void Kill();
  int pid() const;

 private:
  friend struct detail::Runner;
  std::unique_ptr<detail::Process> proc_;
  std::mutex mu_;
  bool closed_ = false;
};

struct Opened {
  std::shared_ptr<Session> session;
  std::string name;  // the interpreter's reported name
  int pid = 0;
  bool elevated = false;
};

// Starts the interpreter chosen for requested. The callbacks may run before
// Open returns; the exit callback runs once, after all output was delivered.
base::Result<Opened> Open(std::string_view requested, bool elevate, OutputFn onOutput, ExitFn onExit);

// Whether this process has administrative rights; then every shell has them.
bool isElevated();

struct Program {
  std::string path;  // a bare name is looked up on the search path
  std::vector<std::string> args;
  std::string name;  // reported name
};

// The interpreter for a requested name.
base::Result<Program> choose(std::string_view requested);

}  // namespace shell
