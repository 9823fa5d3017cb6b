/*
 * Builds the server's TLS contexts and holds small helpers the channels share: the peer
 * certificate's common name, remote address text and its IP part, line writers, relaying with or
 * without back-pressure, and the "session_id" of a JSON payload. serverTLS is the base that
 * controlTLSContext extends with client-certificate checks. selectALPN is installed only when an
 * ALPN name is passed, and it reads that name through the callback argument on every handshake, so
 * the pointed-to string_view must outlive the context.
 */
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>

#include "base/json.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "auth/auth.hpp"

namespace server {

Server::Server() = default;
Server::~Server() = default;

namespace {

// Selects the one protocol a context speaks when the client offers it.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto& want = *static_cast<const std::string_view*>(arg);
  // The offered list is in wire format: a length byte, then that many bytes of name. For example,
  // a 2-byte name followed by a 3-byte name gives inlen 7, with names at offsets 0 and 3. A length
  // that runs past inlen ends the scan with no match.
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // NOACK lets the handshake go on with no protocol selected instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::shared_ptr<asio::ssl::context> serverTLS(const pki::PemPair& pair, const std::string_view* alpn) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  ctx->use_certificate_chain(asio::buffer(pair.certPEM));
  ctx->use_private_key(asio::buffer(pair.keyPEM), asio::ssl::context::pem);
  // The const_cast is only because OpenSSL's callback argument is void*; selectALPN only reads
  // through it.
  if (alpn) SSL_CTX_set_alpn_select_cb(c, selectALPN, const_cast<std::string_view*>(alpn));
  return ctx;
}

std::shared_ptr<asio::ssl::context> controlTLSContext(const pki::PemPair& pair, const std::string& caPEM,
                                                      const std::string_view* alpn) {
  auto ctx = serverTLS(pair, alpn);
  // Only the CA is trusted, and only for certificates issued to clients.
  ctx->add_certificate_authority(asio::buffer(caPEM));
  // The handshake fails when the client presents no certificate, or one that does not chain to the
  // CA.
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // A certificate that is not valid for TLS client use is refused even when the CA signed it.
  SSL_CTX_set_purpose(ctx->native_handle(), X509_PURPOSE_SSL_CLIENT);
  return ctx;
}

std::string peerCommonName(TlsStream& conn) {
  // get0 borrows the certificate, so nothing is freed here; it is null when the client sent none.
  X509* peer = SSL_get0_peer_certificate(conn.native_handle());
  if (!peer) return {};
  X509_NAME* name = X509_get_subject_name(peer);
  // Starting at -1 finds the first common-name entry; any later ones are ignored.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // On success utf8 is allocated and must be released with OPENSSL_free; a negative n leaves
  // nothing to free.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

WriterPtr newWriter(const StreamPtr& conn) {
  return Writer::create(conn, {.deadline = kWriteDeadline, .maxQueued = kMaxQueued});
}

asio::awaitable<void> relayTo(const WriterPtr& w, std::string line, bool mayWait) {
  // Without mayWait, or while the queue is below the high-water mark, the line is queued and the
  // call returns at once. Otherwise the caller awaits the send, so a fast producer is held to the
  // consumer's pace. The send's result is discarded.
  if (!mayWait || w->queued() < kRelayHighWater) {
    w->post(std::move(line));
    co_return;
  }
  (void)co_await w->send(std::move(line));
}

std::string clientIP(std::string_view remote) {
  // "[::1]:443" gives "::1"; without a closing bracket the whole text is returned unchanged.
  if (remote.starts_with('[')) {
    auto end = remote.find(']');
    if (end != std::string_view::npos) return std::string(remote.substr(1, end - 1));
    return std::string(remote);
  }
  auto colon = remote.rfind(':');
  // A bare IPv6 address has several colons and no port to split off.
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

std::string remoteAddr(const TlsStream& conn) {
  boost::system::error_code ec;
  auto ep = conn.next_layer().remote_endpoint(ec);
  if (ec) return {};
  // IPv6 addresses are bracketed so that clientIP can split the port off again.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Returns the value of the last string "session_id" member, or empty when the payload is not an
// object, is malformed, or has a session_id that is neither a string nor null.
std::string extractSessionID(std::string_view data) {
  base::JsonReader r(data);
  if (r.peek() != '{' || !r.beginObject()) return {};
  std::string id, keyScratch, valueScratch;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.nextMember(key, keyScratch, more)) return {};
    // The end of the object is reached; id is still empty if no string session_id was seen.
    if (!more) return id;
    if (key != "session_id" || r.peek() == 'n') {
      if (!r.skipValue()) return {};  // null leaves the value as it was
    } else if (r.peek() == '"') {
      std::string_view v;
      if (!r.readString(v, valueScratch)) return {};
      id.assign(v);
    } else {
      return {};  // not a string: the payload does not decode
    }
  }
}

}  // namespace server
