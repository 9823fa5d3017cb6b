/*
 * Implements the out-of-line parts of Error: a recursive kind lookup through wrapped causes,
 * wrapping with a context prefix, and conversion of system codes and errno values into Errors with
 * a kind taken from a fixed errno table.
 */
#include "base/error.hpp"

#include "base/strings.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

// Depth-first: a wrapper of kind None still finds kinds deeper down.
bool Error::is(ErrorKind k) const {
  if (kind_ == k) return true;
  for (const auto& c : causes_)
    if (c.is(k)) return true;
  return false;
}

// The outer kind is None, so the inner kind is found only through causes. Example: wrapping a
// time-out as "dial" gives "dial: <msg>" and is(Timeout) is true.
Error wrap(Error inner, std::string_view context) {
  std::string msg = fmt::format("{}: {}", context, inner.message());
  return Error(std::move(msg), ErrorKind::None, {std::move(inner)});
}

namespace {

ErrorKind kindOfErrno(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::NotExist;
    case EEXIST: return ErrorKind::Exist;
    case EACCES:
    case EPERM: return ErrorKind::Permission;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EPIPE: return ErrorKind::Network;
    case ECANCELED: return ErrorKind::Canceled;
    // Errno values not listed carry no kind.
    default: return ErrorKind::None;
  }
}

}  // namespace

Error fromErrorCode(std::error_code ec) {
  ErrorKind k = ErrorKind::None;
  // Only these categories hold errno values; a code from any other category keeps kind None.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    k = kindOfErrno(ec.value());
  return Error(lowerFirst(ec.message()), k);
}

Error fromErrno(std::string_view op, std::string_view path, int err) {
  // Example: fromErrno("open", "a.json", ENOENT) gives "open a.json: " plus the lower-cased
  // reason, kind NotExist.
  return Error(fmt::format("{} {}: {}", op, path, lowerFirst(std::strerror(err))), kindOfErrno(err));
}

}  // namespace base
