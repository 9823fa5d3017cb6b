// All three channels on one port, told apart by the ALPN name the client offers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server.hpp"

namespace server {

// Runs until the listener fails: "mux accept: %v" is logged and the shared
// port stops while the dedicated listeners go on.
asio::awaitable<void> serveMux(Server& s, asio::ip::tcp::acceptor listener, const pki::PemPair& pair);

// The configuration for an offered ALPN list (wire format): the protocol to
// select, or empty for none.
std::string_view chooseALPN(std::string_view offered);

}  // namespace server
