// Errors are values: a message, an optional kind, and the errors it wraps.
// Wrapping keeps every inner error reachable, so a caller can ask whether a
// time-out or an interception happened anywhere below the error it holds.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  None,
  Timeout,
  NameResolution,
  Network,
  Intercepted,
  Closed,      // the peer ended the stream
  Canceled,    // our side gave up
  TooLarge,
  Parse,
  NotExist,
  Exist,
  Permission,
  Invalid,
};

// Structured facts an error may carry (for example the issuer of an intercepting
// certificate). Found again with Error::detail<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, ErrorKind kind, std::vector<Error> causes)
      : message_(std::move(message)), kind_(kind), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::vector<Error>& causes() const { return causes_; }

  Error&& withDetail(std::shared_ptr<const ErrorDetail> d) && {
    detail_ = std::move(d);
    return std::move(*this);
  }

  // True when this error or any error it wraps, at any depth, is of kind k.
  bool is(ErrorKind k) const;

  // The first detail of type T found in this error or below it.
  template <typename T>
  const T* detail() const {
    if (auto* d = dynamic_cast<const T*>(detail_.get())) return d;
    for (const auto& c : causes_)
      if (auto* d = c.template detail<T>()) return d;
    return nullptr;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  std::vector<Error> causes_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// "context: inner", keeping inner as the wrapped cause.
Error wrap(Error inner, std::string_view context);

// A message formatted with fmt; no cause.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A message formatted with fmt that wraps inner (the "%w" of the format is
// written by the caller as {} with inner.message()).
template <typename... Args>
Error wrapf(Error inner, fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  ErrorKind k = ErrorKind::None;
  return Error(std::move(msg), k, {std::move(inner)});
}

// The text of a system error code, lower-case first letter as in the rest of
// the system's messages, with the kind that matches it.
Error fromErrorCode(std::error_code ec);
// "op path: reason" for a failed file operation.
Error fromErrno(std::string_view op, std::string_view path, int err);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(errorf(f, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
