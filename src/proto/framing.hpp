// Newline-delimited envelopes over a stream: one reader and one serialised
// writer per connection. Each envelope goes out as one whole line.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "asio/tls_stream.hpp"
#include "base/error.hpp"
#include "proto/envelope.hpp"

namespace proto {

namespace asio = boost::asio;
using TlsStream = tls::Stream;

// Line bounds on the server: agents send screen frames, operators small requests.
inline constexpr std::size_t kControlMaxLine = 16 * 1024 * 1024;
inline constexpr std::size_t kOperatorMaxLine = 1024 * 1024;

inline constexpr std::string_view kFrameTooLarge = "frame troppo grande";

// Buffered reader of whole lines. The view a read returns stays valid until
// the next read.
template <class Stream>
class LineReader {
 public:
  explicit LineReader(Stream& stream) : stream_(stream) {}

  // The next line, line feed included. maxBytes == 0 means unbounded; a line
  // of exactly maxBytes is accepted, a longer one fails with "frame troppo
  // grande". Any read error ends the line; a partial line is discarded.
  asio::awaitable<base::Result<std::string_view>> readLine(std::size_t maxBytes);

  // Bytes received but not yet returned as lines.
  std::size_t buffered() const { return end_ - start_; }

 private:
  Stream& stream_;
  std::string buf_;
  std::size_t start_ = 0;    // first unread byte
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // end of received bytes
};

// One envelope, at most maxBytes long (line feed included).
template <class Stream>
asio::awaitable<base::Result<Envelope>> readBounded(LineReader<Stream>& reader,
                                                    std::size_t maxBytes);
// One envelope of any length.
template <class Stream>
asio::awaitable<base::Result<Envelope>> readEnvelope(LineReader<Stream>& reader);

struct WriterOptions {
  // Each step of a write must make progress within this time, or the
  // connection is closed and the write fails with a time-out. Zero: none.
  std::chrono::steady_clock::duration deadline{};
  // Bytes that may wait in the queue; a sender that would exceed them is
  // refused, so a peer that stops reading cannot stall the others. Zero: no bound.
  std::size_t maxQueued = 0;
};

// The one writer of a connection. Lines from any task, on any thread, are
// queued and written whole, in order, by a single drain on the stream's executor.
template <class Stream>
class LineWriter : public std::enable_shared_from_this<LineWriter<Stream>> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  static std::shared_ptr<LineWriter> create(std::shared_ptr<Stream> stream, WriterOptions opts = {}) {
    return std::shared_ptr<LineWriter>(new LineWriter(std::move(stream), opts));
  }

  // Writes one complete line (it must end with a line feed); completes when
  // the line is written or the writer has failed.
  asio::awaitable<base::Result<>> send(std::string line);
  // Builds the envelope line and sends it.
  asio::awaitable<base::Result<>> write(std::string_view type, std::string_view id,
                                        std::string_view data);

  // Queues a line without waiting for it. False when the writer has failed or
  // the queue bound would be exceeded; the writer then fails for good.
  bool post(std::string line);

  // Fails every queued line and refuses new ones; the stream is left alone.
  void close();

  bool failed() const;
  // Bytes waiting to be written.
  std::size_t queued() const;

 private:
  struct Item {
    std::string bytes;
    Handler done;  // empty for posted lines
  };

  LineWriter(std::shared_ptr<Stream> stream, WriterOptions opts)
      : stream_(std::move(stream)), opts_(opts) {}

  void enqueue(std::string line, Handler done);
  void pushLocked(std::string line, Handler done, std::unique_lock<std::mutex>& lk);
  void failLocked(boost::system::error_code ec, std::deque<Item>& out);
  asio::awaitable<void> drain();
  asio::awaitable<boost::system::error_code> writeAll(std::vector<asio::const_buffer>& buffers);
  void complete(Item& item, boost::system::error_code ec);

  std::shared_ptr<Stream> stream_;
  WriterOptions opts_;
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  bool draining_ = false;
  boost::system::error_code failed_;
};

// The error a failed read or write reports, with its kind.
base::Error streamError(boost::system::error_code ec);

// Runs op on stream with a deadline: when it has not finished after d, the
// stream's socket is cancelled and the result is an "i/o timeout" error. The
// calling task must run on the stream's executor.
template <class Stream, class T>
asio::awaitable<base::Result<T>> withDeadline(Stream& stream, std::chrono::steady_clock::duration d,
                                              asio::awaitable<base::Result<T>> op) {
  struct Watch {
    bool active = true;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(stream.get_executor(), d);
  timer.async_wait([watch, &stream](boost::system::error_code ec) {
    // A wait that completed after the operation must not cancel the next one.
    if (ec || !watch->active) return;
    watch->fired = true;
    boost::system::error_code ignored;
    stream.lowest_layer().cancel(ignored);
  });
  auto r = co_await std::move(op);
  watch->active = false;
  timer.cancel();
  if (watch->fired && !r) co_return base::fail(base::Error("i/o timeout", base::ErrorKind::Timeout));
  co_return r;
}

extern template class LineReader<TlsStream>;
extern template class LineReader<asio::ip::tcp::socket>;
extern template class LineWriter<TlsStream>;
extern template class LineWriter<asio::ip::tcp::socket>;
extern template asio::awaitable<base::Result<Envelope>> readBounded(LineReader<TlsStream>&, std::size_t);
extern template asio::awaitable<base::Result<Envelope>> readBounded(LineReader<asio::ip::tcp::socket>&, std::size_t);
extern template asio::awaitable<base::Result<Envelope>> readEnvelope(LineReader<TlsStream>&);
extern template asio::awaitable<base::Result<Envelope>> readEnvelope(LineReader<asio::ip::tcp::socket>&);

}  // namespace proto
