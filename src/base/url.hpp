// The few parts of a URL the clients need: scheme, host and port, path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written, with the port and IPv6 brackets: "[::1]:8443"
  std::string path;    // from the first "/" up to "?" or "#"

  // The host without port and brackets.
  std::string hostname() const;
  // The port text, empty when none was written.
  std::string port() const;
};

// Parses absolute URLs ("https://h:8443/x") and relative references. Fails on
// control characters, a bad scheme, an unclosed "[", a non-numeric port, or a
// relative reference whose first segment holds ":" ("h:8443").
Result<URL> parseURL(std::string_view text);

// host and port joined as "host:port", IPv6 literals in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" ("[v6]:port") the strict way: the port must be present.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace base
