// Line loggers: each message becomes one whole line, written in one piece, so
// lines from several threads never mix.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

enum class LogPrefix {
  UTC,    // "2006/01/02 15:04:05 " in UTC
  Local,  // the same in the local time zone
  None,   // bare lines
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error with the UTC prefix.
  Logger();
  explicit Logger(LogPrefix prefix);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setPrefix(LogPrefix prefix);
  // Destinations; each replaces the previous one (closing a file opened here).
  void setOutput(std::FILE* f);
  void setSink(Sink sink);
  // Appends to path, creating it with mode.
  Result<void> openFile(const std::string& path, unsigned mode = 0600);
  // Back to standard error, closing a file opened here.
  void close();
  // The time source of the prefix (tests fix it).
  void setClock(Clock clock);

  // Writes msg as one line, adding the prefix and a final newline if missing.
  void write(std::string_view msg);

  template <typename... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    write(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  struct Dest;
  mutable std::mutex mu_;
  LogPrefix prefix_;
  Clock clock_;
  std::unique_ptr<Dest> dest_;
};

// "2006/01/02 15:04:05 " for t in UTC or in the local zone; empty for None.
std::string logPrefixText(LogPrefix prefix, std::chrono::system_clock::time_point t);

// The process-wide logger.
Logger& logger();

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logger().write(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view msg);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
