// What one control session owns: its writer, and the registries of shells
// and uploads that end with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

class FileManager {
 public:
  void addPut(const std::string& id, std::shared_ptr<PutSession> p);
  std::shared_ptr<PutSession> getPut(const std::string& id);
  std::shared_ptr<PutSession> removePut(const std::string& id);
  // Session end: every unfinished upload is closed and its file deleted.
  void closeAll();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PutSession>> puts_;
};

asio::awaitable<void> handleShellOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<ShellManager> reg,
                                      proto::Envelope env);
asio::awaitable<void> handleShellStdin(std::shared_ptr<ShellManager> reg, proto::Envelope env);
asio::awaitable<void> handleFilePutOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env);
void handleFilePutData(FileManager& reg, const proto::Envelope& env);
asio::awaitable<void> handleFilePutDone(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env);
asio::awaitable<void> handleFileGetOpen(std::shared_ptr<SafeEnc> w, proto::Envelope env);
asio::awaitable<void> handleInvGet(std::shared_ptr<SafeEnc> w, proto::Envelope env);

}  // namespace agent
