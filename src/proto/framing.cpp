/*
 * Reads and writes newline-delimited lines over a TLS or plain TCP stream. LineReader keeps one
 * growing buffer with three offsets and returns views into it, so each line lives only until the
 * next read; readBounded and readEnvelope turn a line into a decoded Envelope. LineWriter gathers
 * lines from send, write and post into a mutex-guarded queue. The first push spawns a single drain
 * task on the stream's executor, which writes batches through writeAll and completes each waiting
 * handler. The first error is kept in failed_; it fails everything still queued and refuses later
 * lines, and streamError maps the error codes to kinds.
 */
#include "proto/framing.hpp"

#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace proto {

namespace {

using boost::system::error_code;
// Completion token that returns the error code as part of a tuple instead of throwing, so every
// failure becomes a Result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads start at this size; a connection that only carries small lines keeps
// a small buffer, and a large one is given back once it has been read.
constexpr std::size_t kReadChunk = 4096;
// Only an empty buffer is released, and only once it has grown past this size; a buffer still
// holding part of a line is kept whatever its size.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// Lines written together in one write when several are waiting.
constexpr std::size_t kBatchItems = 64;

// Closes the lowest layer and ignores its error; pending reads and writes on the stream then
// complete with an error, which is how a stalled peer is cut off.
template <class Stream>
void closeSocket(Stream& s) {
  error_code ignored;
  s.lowest_layer().close(ignored);
}

}  // namespace

// A TLS stream truncated by the peer counts as a plain end of stream. no_buffer_space is the code
// post fails the writer with when its queue bound is exceeded. Any code not listed keeps its
// message with the default kind.
base::Error streamError(error_code ec) {
  using base::Error;
  using base::ErrorKind;
  namespace err = asio::error;
  if (ec == err::eof || ec == asio::ssl::error::stream_truncated) return Error("EOF", ErrorKind::Closed);
  if (ec == err::operation_aborted) return Error("operation canceled", ErrorKind::Canceled);
  if (ec == err::timed_out) return Error("i/o timeout", ErrorKind::Timeout);
  if (ec == err::connection_reset || ec == err::broken_pipe || ec == err::connection_aborted ||
      ec == err::connection_refused || ec == err::network_unreachable || ec == err::host_unreachable ||
      ec == err::not_connected || ec == err::bad_descriptor)
    return Error(ec.message(), ErrorKind::Network);
  if (ec == err::no_buffer_space) return Error("peer not reading: write queue full", ErrorKind::TooLarge);
  return Error(ec.message());
}

template <class Stream>
asio::awaitable<base::Result<std::string_view>> LineReader<Stream>::readLine(std::size_t maxBytes) {
  auto tooLarge = [] { return base::fail(base::Error(std::string(kFrameTooLarge), base::ErrorKind::TooLarge)); };
  for (;;) {
    // Only bytes from scanned_ on are searched, so a long line arriving over many reads is not
    // searched again from its start.
    if (scanned_ < end_) {
      const void* lf = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
      if (lf) {
        std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
        std::size_t len = lineEnd - start_;
        // len runs from start_ through the line feed: with start_ 0 and the line feed at index 9,
        // len is 10. With no line feed found, holding maxBytes bytes already means the line is at
        // least one byte longer, so the check below fails it before another read.
        if (maxBytes && len > maxBytes) co_return tooLarge();
        std::string_view line(buf_.data() + start_, len);
        start_ = scanned_ = lineEnd;
        co_return line;
      }
      scanned_ = end_;
    }
    // Without a line feed the line is already longer than what we hold.
    if (maxBytes && end_ - start_ >= maxBytes) co_return tooLarge();

    // When every byte has been returned the offsets restart at zero; otherwise the unread tail
    // moves to the front. Either way a view from the previous read must not be used after this
    // call.
    if (start_ == end_) {
      start_ = scanned_ = end_ = 0;
      if (buf_.size() > kKeepBuffer) buf_ = std::string();
    } else if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      scanned_ -= start_;
      end_ -= start_;
      start_ = 0;
    }
    // Keeps at least kReadChunk free bytes: an empty buffer becomes 4096 bytes, and a 4096-byte
    // buffer with end_ at 1000 doubles to 8192.
    if (buf_.size() - end_ < kReadChunk) buf_.resize(std::max(buf_.size() * 2, end_ + kReadChunk));

    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), kTuple);
    if (ec) {
      start_ = scanned_ = end_ = 0;
      co_return base::fail(streamError(ec));
    }
    end_ += n;
  }
}

template <class Stream>
asio::awaitable<base::Result<Envelope>> readBounded(LineReader<Stream>& reader, std::size_t maxBytes) {
  // decodeEnvelope copies type, id and data, so the result no longer points into the reader's
  // buffer.
  auto line = co_await reader.readLine(maxBytes);
  if (!line) co_return base::fail(std::move(line.error()));
  co_return decodeEnvelope(*line);
}

template <class Stream>
asio::awaitable<base::Result<Envelope>> readEnvelope(LineReader<Stream>& reader) {
  return readBounded(reader, 0);
}

template <class Stream>
asio::awaitable<base::Result<>> LineWriter<Stream>::send(std::string line) {
  // Holds the writer alive while the line is queued and until its handler has run.
  auto self = this->shared_from_this();
  // Kept out of the co_await expression: g++ 12 may destroy temporaries with
  // non-trivial destructors there twice.
  auto initiate = [this](auto handler, std::string line) { enqueue(std::move(line), Handler(std::move(handler))); };
  // The handler is stored with the line and later posted by complete with the write result; a
  // writer that has already failed completes it at once with the first error.
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(initiate, kTuple, std::move(line));
  if (ec) co_return base::fail(streamError(ec));
  co_return base::Result<>{};
}

template <class Stream>
asio::awaitable<base::Result<>> LineWriter<Stream>::write(std::string_view type, std::string_view id,
                                                          std::string_view data) {
  return send(encodeEnvelope(type, id, data));
}

template <class Stream>
bool LineWriter<Stream>::post(std::string line) {
  std::unique_lock lk(mu_);
  if (failed_) return false;
  // Only posted lines are checked against maxQueued; lines from send are queued without this
  // bound. With maxQueued 1000 and 900 bytes waiting, a 200-byte line exceeds it and fails the
  // whole writer.
  if (opts_.maxQueued && queuedBytes_ + line.size() > opts_.maxQueued) {
    std::deque<Item> dropped;
    failLocked(asio::error::no_buffer_space, dropped);
    lk.unlock();
    for (auto& it : dropped) complete(it, asio::error::no_buffer_space);
    // The peer stopped reading: end the connection rather than hold its lines.
    asio::post(stream_->get_executor(), [s = stream_] { closeSocket(*s); });
    return false;
  }
  // An empty Handler marks a line nobody waits for; complete skips it.
  pushLocked(std::move(line), Handler(), lk);
  return true;
}

template <class Stream>
void LineWriter<Stream>::enqueue(std::string line, Handler done) {
  std::unique_lock lk(mu_);
  if (failed_) {
    auto ec = failed_;
    lk.unlock();
    Item it{std::move(line), std::move(done)};
    complete(it, ec);
    return;
  }
  pushLocked(std::move(line), std::move(done), lk);
}

template <class Stream>
void LineWriter<Stream>::pushLocked(std::string line, Handler done, std::unique_lock<std::mutex>& lk) {
  queuedBytes_ += line.size();
  queue_.push_back(Item{std::move(line), std::move(done)});
  // At most one drain runs at a time: later pushes only append, and the running drain picks them
  // up before it exits.
  if (draining_) return;
  draining_ = true;
  lk.unlock();
  asio::co_spawn(stream_->get_executor(),
                 [self = this->shared_from_this()]() { return self->drain(); }, asio::detached);
}

template <class Stream>
void LineWriter<Stream>::failLocked(error_code ec, std::deque<Item>& out) {
  // Only the first error is kept, so later failures report the original cause. The queue is moved
  // out so its handlers can be completed after the lock is released.
  if (!failed_) failed_ = ec;
  out.swap(queue_);
  queuedBytes_ = 0;
}

template <class Stream>
void LineWriter<Stream>::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lk(mu_);
    failLocked(asio::error::operation_aborted, dropped);
  }
  for (auto& it : dropped) complete(it, asio::error::operation_aborted);
}

template <class Stream>
bool LineWriter<Stream>::failed() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(failed_);
}

template <class Stream>
std::size_t LineWriter<Stream>::queued() const {
  std::lock_guard lk(mu_);
  return queuedBytes_;
}

template <class Stream>
void LineWriter<Stream>::complete(Item& item, error_code ec) {
  if (!item.done) return;
  // Delivered through the waiting task's own executor, never inline here.
  asio::post(stream_->get_executor(), asio::append(std::move(item.done), ec));
}

// Writes every buffer. The deadline bounds each step of progress, not the
// whole write: a slow peer that keeps reading is fine, one that stops is
// cut off by closing the socket.
template <class Stream>
asio::awaitable<error_code> LineWriter<Stream>::writeAll(std::vector<asio::const_buffer>& buffers) {
  struct Watch {
    unsigned step = 0;     // the write step under way; 0 between steps
    bool fired = false;
  };
  // Shared with each timer handler, which can run after this coroutine has moved on to the next
  // step.
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(stream_->get_executor());
  std::size_t first = 0;
  unsigned stepCount = 0;
  error_code ec;
  while (first < buffers.size()) {
    unsigned step = watch->step = ++stepCount;
    if (opts_.deadline.count() > 0) {
      timer.expires_after(opts_.deadline);
      timer.async_wait([watch, step, s = stream_](error_code e) {
        // A wait that completed after its step must not cut a later one.
        if (e || watch->step != step) return;
        watch->fired = true;
        closeSocket(*s);
      });
    }
    auto [wec, n] = co_await stream_->async_write_some(
        std::span<const asio::const_buffer>(buffers.data() + first, buffers.size() - first), kTuple);
    watch->step = 0;
    timer.cancel();
    // A fired deadline takes precedence: the error from the closed socket is reported as
    // timed_out.
    if (watch->fired) co_return asio::error::timed_out;
    if (wec) co_return wec;
    // Drop what was written from the front of the sequence.
    while (n > 0 && first < buffers.size()) {
      std::size_t take = std::min(n, buffers[first].size());
      buffers[first] += take;
      n -= take;
      if (buffers[first].size() == 0) ++first;
    }
    while (first < buffers.size() && buffers[first].size() == 0) ++first;
  }
  co_return ec;
}

template <class Stream>
asio::awaitable<void> LineWriter<Stream>::drain() {
  std::vector<Item> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lk(mu_);
      // Stops when nothing is left or the writer has failed, clearing draining_ under the lock so
      // the next push can spawn a new drain.
      if (queue_.empty() || failed_) {
        draining_ = false;
        co_return;
      }
      while (!queue_.empty() && batch.size() < kBatchItems) {
        // Bytes leave queuedBytes_ when taken, so queued() and the post bound count only lines not
        // yet handed to a write.
        queuedBytes_ -= queue_.front().bytes.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    buffers.clear();
    for (const auto& it : batch) buffers.push_back(asio::buffer(it.bytes));
    error_code ec = co_await writeAll(buffers);
    // Every line of the batch gets the same result, even those written before an error.
    for (auto& it : batch) complete(it, ec);
    if (ec) {
      std::deque<Item> dropped;
      {
        std::lock_guard lk(mu_);
        failLocked(ec, dropped);
        draining_ = false;
      }
      for (auto& it : dropped) complete(it, ec);
      co_return;
    }
  }
}

// The templates are defined only in this file, so these are the stream types they can be used
// with.
template class LineReader<TlsStream>;
template class LineReader<asio::ip::tcp::socket>;
template class LineWriter<TlsStream>;
template class LineWriter<asio::ip::tcp::socket>;
template asio::awaitable<base::Result<Envelope>> readBounded(LineReader<TlsStream>&, std::size_t);
template asio::awaitable<base::Result<Envelope>> readBounded(LineReader<asio::ip::tcp::socket>&, std::size_t);
template asio::awaitable<base::Result<Envelope>> readEnvelope(LineReader<TlsStream>&);
template asio::awaitable<base::Result<Envelope>> readEnvelope(LineReader<asio::ip::tcp::socket>&);

}  // namespace proto
