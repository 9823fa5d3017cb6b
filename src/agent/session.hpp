// What one control session owns: its writer, and the registries of shells
// and uploads that end with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "proto/envelope.hpp"
#include "proto/framing.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "shell/shell.hpp"

namespace agent {

namespace asio = boost::asio;

inline constexpr auto kWriteDeadline = std::chrono::seconds(30);

// The session's only writer: every envelope goes out whole, in the order
// sent, and a write that makes no progress for 30 s fails the connection.
class SafeEnc {
 public:
  SafeEnc(std::shared_ptr<proto::TlsStream> stream, asio::any_io_executor ex);

  asio::awaitable<base::Result<>> send(std::string line);
  template <class Rec>
  asio::awaitable<base::Result<>> encode(std::string_view type, const Rec& rec) {
    std::string l = proto::line(type, rec);
    co_return co_await send(std::move(l));
  }
  // For threads outside the I/O thread (shell pumps): waits until written.
  base::Result<> sendBlocking(std::string line);
  // Fails every pending and later send.
  void close();

 private:
  std::shared_ptr<proto::LineWriter<proto::TlsStream>> w_;
  asio::any_io_executor ex_;
};

// An "error" envelope for the session; its own failure is ignored.
asio::awaitable<void> sendErr(SafeEnc& w, std::string sessionID, std::string message);

// Refuses a guest without the device password: logs, replies, returns true.
asio::awaitable<bool> guestRefused(SafeEnc& w, std::string sessionID, bool guest, std::string password,
                                   std::string label);

class ShellManager {
 public:
  void add(const std::string& id, std::shared_ptr<shell::Session> s);
  std::shared_ptr<shell::Session> get(const std::string& id);
  void remove(const std::string& id);
  void killAll();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<shell::Session>> shells_;
};

struct PutSession {
  int fd = -1;
  pki::Sha256 hash;
  std::int64_t bytes = 0;
  std::string path;
  ~PutSession();
};

// The send window of one download whose operator acknowledges: the sender
// waits while `size` chunks are unacknowledged, so a slow operator slows its
// own download instead of filling the server's queue. Used on the
// connection's thread only.
class GetWindow {
 public:
  GetWindow(asio::any_io_executor ex, std::int64_t size) : timer_(std::move(ex)), size_(size) {}

  // True once fewer than `size` of the `sent` chunks are unacknowledged;
  // false when the window was closed or no acknowledgement came in `patience`.
  asio::awaitable<bool> admit(std::int64_t sent, std::chrono::steady_clock::duration patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!closed_ && sent - acked_ >= size_) {
      if (std::chrono::steady_clock::now() >= until) co_return false;
      timer_.expires_at(until);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !closed_;
  }
  void acknowledge(std::int64_t chunks) {
    if (chunks <= acked_) return;
    acked_ = chunks;
    timer_.cancel();
  }
  void close() {
    closed_ = true;
    timer_.cancel();
  }
  std::int64_t size() const { return size_; }

 private:
  asio::steady_timer timer_;
  std::int64_t size_;
  std::int64_t acked_ = 0;
  bool closed_ = false;
};

class FileManager {
 public:
  void addPut(const std::string& id, std::shared_ptr<PutSession> p);
  std::shared_ptr<PutSession> getPut(const std::string& id);
  std::shared_ptr<PutSession> removePut(const std::string& id);
  // Session end: every unfinished upload is closed and its file deleted.
  void closeAll();

  void addGet(const std::string& id, std::shared_ptr<GetWindow> w) {
    std::lock_guard lk(mu_);
    gets_.insert_or_assign(id, std::move(w));
  }
  std::shared_ptr<GetWindow> getGet(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = gets_.find(id);
    return it == gets_.end() ? nullptr : it->second;
  }
  void removeGet(const std::string& id, const GetWindow* w) {
    std::lock_guard lk(mu_);
    if (auto it = gets_.find(id); it != gets_.end() && it->second.get() == w) gets_.erase(it);
  }
  // Session end: senders waiting for acknowledgements stop.
  void closeDownloads() {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : gets_) w->close();
    gets_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PutSession>> puts_;
  std::map<std::string, std::shared_ptr<GetWindow>> gets_;
};

asio::awaitable<void> handleShellOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<ShellManager> reg,
                                      proto::Envelope env);
asio::awaitable<void> handleShellStdin(std::shared_ptr<ShellManager> reg, proto::Envelope env);
asio::awaitable<void> handleFilePutOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env);
void handleFilePutData(FileManager& reg, const proto::Envelope& env);
asio::awaitable<void> handleFilePutDone(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env);
asio::awaitable<void> handleFileGetOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env);
asio::awaitable<void> handleInvGet(std::shared_ptr<SafeEnc> w, proto::Envelope env);

// Deletes the partial files of uploads that a killed run left behind, then
// journals the uploads of this run in stateDir. Called once at start.
void recoverUploads(const std::string& stateDir);

}  // namespace agent
