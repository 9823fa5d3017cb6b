// Listening sockets from the "host:port" texts of the command line.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace server {

// Splits "host:port", "[v6]:port" or ":port" (empty host).
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// An empty host listens on every address, IPv6 and IPv4 alike.
base::Result<boost::asio::ip::tcp::acceptor> listenTCP(boost::asio::io_context& io, std::string_view addr);

}  // namespace server
