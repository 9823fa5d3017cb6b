/*
 * Implements Logger: each write builds the prefix, the message and a newline into one string under
 * mu_ and hands it to the current destination. That destination is a borrowed FILE*, an owned
 * FilePtr or a callback. The setters swap the destination under the same mutex, and the
 * process-wide instance is created on first use and never freed.
 */
#include "base/log.hpp"

#include <cstdlib>
#include <variant>

#include "base/files.hpp"
#include "base/time.hpp"

namespace base {

struct Logger::Dest {
  std::variant<std::FILE*, FilePtr, Sink> to;

  // An empty Sink drops the line. File destinations are flushed after each line, so every line
  // leaves the buffer whole.
  void write(std::string_view line) {
    if (auto* f = std::get_if<std::FILE*>(&to)) {
      writeTo(*f, line);
    } else if (auto* p = std::get_if<FilePtr>(&to)) {
      writeTo(p->get(), line);
    } else if (auto& sink = std::get<Sink>(to)) {
      sink(line);
    }
  }

  static void writeTo(std::FILE* f, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
};

Logger::Logger() : Logger(LogPrefix::UTC) {}

Logger::Logger(LogPrefix prefix)
    : prefix_(prefix), clock_([] { return std::chrono::system_clock::now(); }), dest_(new Dest{stderr}) {}

Logger::~Logger() = default;

void Logger::setPrefix(LogPrefix prefix) {
  std::lock_guard lock(mu_);
  prefix_ = prefix;
}

void Logger::setOutput(std::FILE* f) {
  std::lock_guard lock(mu_);
  dest_->to = f;
}

void Logger::setSink(Sink sink) {
  std::lock_guard lock(mu_);
  dest_->to = std::move(sink);
}

Result<void> Logger::openFile(const std::string& path, unsigned mode) {
  auto f = openAppend(path, mode);
  if (!f) return fail(f.error());
  // Line buffering would split long lines; each line is flushed whole instead.
  std::setvbuf(f->get(), nullptr, _IOFBF, 1 << 16);
  std::lock_guard lock(mu_);
  // Replacing the variant destroys the previous FilePtr, and that is what closes a file opened
  // earlier.
  dest_->to = std::move(*f);
  return {};
}

void Logger::close() { setOutput(stderr); }

void Logger::setClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::string logPrefixText(LogPrefix prefix, std::chrono::system_clock::time_point t) {
  if (prefix == LogPrefix::None) return {};
  CivilTime c = prefix == LogPrefix::UTC ? civilUTC(t) : civilLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

void Logger::write(std::string_view msg) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock, so the prefixes appear in the same order as the lines.
  std::string line = logPrefixText(prefix_, clock_());
  line.reserve(line.size() + msg.size() + 1);
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  dest_->write(line);
}

Logger& logger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* l = new Logger(LogPrefix::UTC);
  return *l;
}

void fatal(std::string_view msg) {
  logger().write(msg);
  // Other threads may still run; skip static destructors, as they could
  // pull state from under them.
  std::fflush(nullptr);
  // fflush(nullptr) flushes every output stream, because _Exit flushes none of them.
  std::_Exit(1);
}

}  // namespace base
