#include "base/url.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace base {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Error urlError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse {}: {}", quote(text), why), ErrorKind::Parse);
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

Result<URL> parseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail(urlError(text, "net/url: invalid control character in URL"));
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // A scheme is letters, digits, "+-." up to the first ':', starting with a letter.
  std::size_t i = 0;
  while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.scheme = lower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return fail(urlError(text, "missing protocol scheme"));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view portPart;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail(urlError(text, "missing ']' in host"));
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && portPart.front() != ':')
        return fail(urlError(text, "invalid port after host"));
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
      for (char c : portPart.substr(1))
        if (c < '0' || c > '9')
          return fail(urlError(text, fmt::format("invalid port {} after host", quote(portPart))));
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return fail(urlError(text, "first path segment in URL cannot contain colon"));
  }
  u.path = std::string(rest);
  return u;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> splitHostPort(std::string_view addr) {
  auto err = [&](std::string_view why) {
    return fail(Error(fmt::format("address {}: {}", addr, why), ErrorKind::Invalid));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    if (close + 1 == addr.size()) return err("missing port in address");
    if (close + 1 != colon) return err(addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(addr.substr(1, close - 1));
  } else {
    std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return err("unexpected '[' in address");
    hp.host = std::string(host);
  }
  std::string_view port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return err("unexpected ']' in address");
  hp.port = std::string(port);
  return hp;
}

}  // namespace base
