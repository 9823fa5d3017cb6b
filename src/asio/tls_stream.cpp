#include "asio/tls_stream.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace tls {

namespace {

Stream::Transport* transportOf(BIO* b) { return static_cast<Stream::Transport*>(BIO_get_data(b)); }

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// send() with MSG_NOSIGNAL: a peer gone away must be an error, not SIGPIPE.
int transportWrite(BIO* b, const char* data, int len) {
  Stream::Transport* t = transportOf(b);
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(t->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (wouldBlock(errno))
    BIO_set_retry_write(b);
  else
    t->err = errno;
  return -1;
}

int transportRead(BIO* b, char* data, int len) {
  Stream::Transport* t = transportOf(b);
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(t->fd, data, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    t->eof = true;
    return 0;
  }
  if (wouldBlock(errno))
    BIO_set_retry_read(b);
  else
    t->err = errno;
  return -1;
}

long transportCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return transportOf(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* transportMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket");
    if (!method || !BIO_meth_set_write(method, transportWrite) || !BIO_meth_set_read(method, transportRead) ||
        !BIO_meth_set_ctrl(method, transportCtrl))
      throw std::runtime_error("tls: cannot create the socket BIO method");
    return method;
  }();
  return m;
}

}  // namespace

int verifyThunk(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<Stream*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self || !self->verify_) return preverified;
  asio::ssl::verify_context vc(store);
  return self->verify_(preverified != 0, vc) ? 1 : 0;
}

Stream::Stream(asio::ip::tcp::socket socket, asio::ssl::context& ctx) : socket_(std::move(socket)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  SSL_set_app_data(ssl_, this);
  // Writes return after each record sent; idle connections give their
  // record buffers back; read ahead fills a record with one system call.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
}

Stream::~Stream() { SSL_free(ssl_); }

void Stream::set_verify_mode(asio::ssl::verify_mode mode) { SSL_set_verify(ssl_, mode, SSL_get_verify_callback(ssl_)); }

void Stream::set_verify_callback(VerifyCallback cb) {
  verify_ = std::move(cb);
  SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), verifyThunk);
}

error_code Stream::prepare() {
  if (bound_) return {};
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  error_code ec;
  socket_.native_non_blocking(true, ec);
  if (ec) return ec;
  BIO* bio = BIO_new(transportMethod());
  if (!bio) return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  transport_.fd = socket_.native_handle();
  BIO_set_data(bio, &transport_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  bound_ = true;
  return {};
}

error_code Stream::failure(int sslError) {
  error_code ec;
  unsigned long e = ERR_peek_error();
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (transport_.err != 0) {
    ec = error_code(transport_.err, asio::error::get_system_category());
  } else if (sslError == SSL_ERROR_SSL && ERR_GET_REASON(e) != SSL_R_UNEXPECTED_EOF_WHILE_READING && e != 0) {
    ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
  } else if (transport_.eof || sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL) {
    // The connection ended without a close_notify.
    ec = asio::ssl::error::stream_truncated;
  } else {
    ec = asio::ssl::error::unexpected_result;
  }
  ERR_clear_error();
  return ec;
}

}  // namespace tls
