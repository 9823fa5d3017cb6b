/*
 * Turns "host:port" text into a listening acceptor. splitHostPort separates the parts, listenTCP
 * parses the port and chooses endpoints, and bindTo opens, configures, binds and listens on each.
 * An empty host tries the dual-stack IPv6 wildcard first and falls back to IPv4. A named host
 * tries each resolved address in turn and keeps the first that binds.
 */
#include "server/listen.hpp"

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto missingPort = [&] { return base::failf("address {}: missing port in address", addr); };
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return base::failf("address {}: missing ']' in address", addr);
    // "[::1]" and "[::1]x" both lack a port. "[::1]:" passes here with an empty port and is
    // refused by listenTCP's port parse.
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return missingPort();
    return std::pair{std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  // An unbracketed IPv6 address such as "::1:80" is refused.
  if (addr.find(':') != colon) return base::failf("address {}: too many colons in address", addr);
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

namespace {

base::Result<tcp::acceptor> bindTo(asio::io_context& io, const tcp::endpoint& ep, bool dualStack) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  // With v6_only off, the IPv6 socket also takes IPv4 connections. If this step fails, the
  // empty-host path retries on IPv4.
  if (!ec && dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  // Each step runs only if every earlier one succeeded, so ec holds the first failure.
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return base::failf("listen tcp {}:{}: {}", host, ep.port(), ec.message());
  }
  return acc;
}

}  // namespace

base::Result<tcp::acceptor> listenTCP(asio::io_context& io, std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return base::fail(hp.error());
  auto& [host, portText] = *hp;
  unsigned port = 0;
  // The whole text must be digits in range: "80x", "" and "70000" are all refused.
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return base::failf("listen tcp {}: unknown port", addr);
  if (host.empty()) {
    auto v6 = bindTo(io, tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)), true);
    if (v6) return v6;
    return bindTo(io, tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), false);
  }
  tcp::resolver resolver(io);
  boost::system::error_code rec;
  auto results = resolver.resolve(host, portText, rec);
  if (rec) return base::failf("listen tcp {}: {}", addr, rec.message());
  base::Error last("no address");
  for (const auto& r : results) {
    auto acc = bindTo(io, r.endpoint(), false);
    if (acc) return acc;
    // Only the last address's failure is reported.
    last = acc.error();
  }
  return base::fail(last);
}

}  // namespace server
