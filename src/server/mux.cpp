/*
 * Serves the control, operator and HTTP channels on one TLS port. serveMux accepts each connection
 * on its own strand and spawns route, which finishes the handshake within ten seconds. It then
 * hands the stream to the handler for the chosen ALPN protocol, with HTTP when none was chosen.
 * The offered list is judged twice, both times through chooseALPN so the two agree: onClientHello
 * decides before the server's first reply whether to demand a client certificate, and onALPN
 * selects the protocol.
 */
#include "server/mux.hpp"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeWait = std::chrono::seconds(10);

bool offers(std::string_view offered, std::string_view name) {
  for (size_t i = 0; i < offered.size();) {
    // The cast keeps length bytes above 127 from turning negative.
    size_t n = static_cast<unsigned char>(offered[i]);
    // A length running past the end stops the scan; names before it have already been checked.
    if (i + 1 + n > offered.size()) return false;
    if (offered.substr(i + 1, n) == name) return true;
    i += 1 + n;
  }
  return false;
}

// The offered names of a ClientHello's ALPN extension, in wire format.
std::string_view offeredALPN(SSL* ssl) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) != 1 ||
      len < 2)
    return {};
  // The extension data opens with a two-byte big-endian list length: bytes 0x00 0x0c then 12 bytes
  // of names give len 14. A mismatch is treated as no offer.
  size_t listLen = static_cast<size_t>(ext[0]) << 8 | ext[1];
  if (listLen != len - 2) return {};
  return {reinterpret_cast<const char*>(ext + 2), listLen};
}

// Agents must present a certificate of the CA: decided before the server's
// first reply, from what the client offers.
int onClientHello(SSL* ssl, int*, void*) {
  // The context's verify mode is none, so only connections that will get control have to present a
  // CA certificate. Because chooseALPN prefers control, a client offering control among other
  // names gets control and needs the certificate.
  if (chooseALPN(offeredALPN(ssl)) == kALPNControl)
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback never refuses a ClientHello.
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  std::string_view offered(reinterpret_cast<const char*>(in), inlen);
  std::string_view pick = chooseALPN(offered);
  // With nothing acceptable, the handshake goes on without ALPN and route serves HTTP.
  if (pick.empty()) return SSL_TLSEXT_ERR_NOACK;
  // Point into the client's list, which outlives the callback.
  for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == pick) {
      *out = in + i + 1;
      *outlen = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::shared_ptr<asio::ssl::context> muxTLS(Server& s, const pki::PemPair& pair) {
  // The control context already trusts only the CA for client certificates;
  // here the certificate is only demanded from clients that ask for control.
  auto ctx = controlTLSContext(pair, s.ca.CertPEM);
  // Overrides the control context's demand for a certificate; the CA and the client-purpose check
  // stay in place.
  ctx->set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_client_hello_cb(ctx->native_handle(), onClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), onALPN, nullptr);
  return ctx;
}

asio::awaitable<base::Result<>> handshake(StreamPtr conn) {
  auto [ec] = co_await conn->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return base::fail(proto::streamError(ec));
  co_return base::Result<>{};
}

asio::awaitable<void> route(Server& s, StreamPtr conn) {
  // A handshake that fails or overruns the wait closes the raw socket directly.
  auto ok = co_await proto::withDeadline(*conn, kHandshakeWait, handshake(conn));
  if (!ok) {
    boost::system::error_code ignored;
    conn->lowest_layer().close(ignored);
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // With no protocol selected, proto is null and len is 0, so chosen is empty and HTTP serves.
  SSL_get0_alpn_selected(conn->native_handle(), &proto, &len);
  std::string_view chosen(reinterpret_cast<const char*>(proto), len);
  // The handshake is passed as done so the handlers do not repeat it.
  if (chosen == kALPNControl) co_return co_await handleAgent(s, conn, true);
  if (chosen == kALPNOperator) co_return co_await handleOperator(s, conn, true);
  co_await serveHTTP(s, conn, true);
}

}  // namespace

std::string_view chooseALPN(std::string_view offered) {
  for (std::string_view name : {kALPNControl, kALPNOperator, kALPNHTTP})
    if (offers(offered, name)) return name;
  return {};
}

asio::awaitable<void> serveMux(Server& s, tcp::acceptor listener, const pki::PemPair& pair) {
  auto tls = muxTLS(s, pair);
  auto& io = static_cast<asio::io_context&>(listener.get_executor().context());
  for (;;) {
    // Each socket gets its own strand, so the handlers of one connection never run at the same
    // time.
    auto [ec, sock] = co_await listener.async_accept(asio::make_strand(io), kTuple);
    // These two errors are treated as passing; any other one ends the loop.
    if (ec == asio::error::timed_out || ec == asio::error::try_again) continue;
    if (ec) {
      base::logf("mux accept: {}", ec.message());
      co_return;
    }
    // Disables Nagle's algorithm so short lines go out at once.
    sock.set_option(tcp::no_delay(true));
    auto conn = std::make_shared<TlsStream>(std::move(sock), *tls);
    asio::co_spawn(conn->get_executor(), route(s, conn), asio::detached);
  }
}

}  // namespace server
