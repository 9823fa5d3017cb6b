#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/session.hpp"
#include "asio/blocking.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "consent/unattended.hpp"
#include "inventory/inventory.hpp"
#include "pki/pki.hpp"
#include "proto/types.hpp"

namespace agent {

namespace {

constexpr std::size_t kDownloadChunk = 65536;
// A download's window: at most 64 MiB of file ahead of the operator.
constexpr std::int64_t kMaxDownloadWindow = 1024;
// How long a download waits for an operator that stopped acknowledging.
constexpr auto kAckPatience = std::chrono::seconds(60);
constexpr std::string_view kUploadsFile = "uploads.json";
constexpr std::size_t kUploadsFileMax = 4 << 20;

// An upload being written, as the journal knows it: the file is identified
// by device and inode, so a file put at its path later is never taken for it.
struct PendingUpload {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("path", &PendingUpload::path), base::jsonField("dev", &PendingUpload::dev),
                      base::jsonField("ino", &PendingUpload::ino)};
  }
  friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
};

struct PendingUploads {
  std::vector<PendingUpload> uploads;

  static constexpr auto jsonFields() { return std::tuple{base::jsonField("uploads", &PendingUploads::uploads)}; }
};

// The uploads in progress, kept in the state directory: a run that is killed
// cannot delete its partial files, so the next run does.
class UploadJournal {
 public:
  void keepIn(std::string file) {
    std::lock_guard lk(mu_);
    file_ = std::move(file);
  }
  void add(PendingUpload u) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(u));
    writeLocked();
  }
  void remove(const PendingUpload& u) {
    std::lock_guard lk(mu_);
    auto it = std::find(list_.begin(), list_.end(), u);
    if (it == list_.end()) return;
    list_.erase(it);
    writeLocked();
  }

 private:
  // Uploads go on when the journal cannot be written; only a kill in that
  // state leaves a partial file behind.
  void writeLocked() {
    if (file_.empty()) return;
    if (list_.empty()) {
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
        base::logf("upload journal: {}", base::fromErrno("remove", file_, errno).message());
      return;
    }
    std::string text = base::encodeJsonIndented(PendingUploads{list_});
    if (auto r = base::writeFileAtomic(file_, text, 0600); !r) base::logf("upload journal: {}", r.error().message());
  }

  std::mutex mu_;
  std::string file_;  // empty: nothing kept (before recoverUploads)
  std::vector<PendingUpload> list_;
};

UploadJournal& journal() {
  static UploadJournal j;
  return j;
}

// The journal entry of an open upload; nullopt when the file cannot be stat'ed.
std::optional<PendingUpload> pendingOf(const PutSession& p) {
  struct stat st {};
  if (p.fd < 0 || ::fstat(p.fd, &st) != 0) return std::nullopt;
  return PendingUpload{p.path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Closes the upload's file and takes it off the journal.
void finishPut(PutSession& p) {
  auto entry = pendingOf(p);
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
  if (entry) journal().remove(*entry);
}

}  // namespace

void recoverUploads(const std::string& stateDir) {
  std::string file = base::joinPath(stateDir, std::string(kUploadsFile));
  auto text = base::readFileBounded(file, kUploadsFileMax);
  std::vector<PendingUpload> left;
  if (text && !text->empty()) {
    if (auto d = base::decodeJson<PendingUploads>(*text))
      left = std::move(d->uploads);
    else
      base::logf("upload journal {}: {}", file, d.error().message());
  } else if (!text && !text.error().is(base::ErrorKind::NotExist)) {
    base::logf("upload journal: {}", text.error().message());
  }
  for (const auto& u : left) {
    struct stat st {};
    if (::stat(u.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != u.dev || static_cast<std::uint64_t>(st.st_ino) != u.ino) continue;
    if (::unlink(u.path.c_str()) == 0)
      base::logf("file upload interrupted by the end of an earlier run: partial file {} removed", u.path);
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    base::logf("upload journal: {}", base::fromErrno("remove", file, errno).message());
  journal().keepIn(std::move(file));
}

SafeEnc::SafeEnc(std::shared_ptr<proto::TlsStream> stream, asio::any_io_executor ex)
    : w_(proto::LineWriter<proto::TlsStream>::create(std::move(stream), proto::WriterOptions{kWriteDeadline, 0})),
      ex_(std::move(ex)) {}

asio::awaitable<base::Result<>> SafeEnc::send(std::string line) { co_return co_await w_->send(std::move(line)); }

base::Result<> SafeEnc::sendBlocking(std::string line) {
  auto w = w_;
  auto op = [w, l = std::move(line)]() mutable -> asio::awaitable<base::Result<>> {
    co_return co_await w->send(std::move(l));
  };
  auto fut = asio::co_spawn(ex_, std::move(op), asio::use_future);
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what(), base::ErrorKind::Closed));
  }
}

void SafeEnc::close() { w_->close(); }

asio::awaitable<void> sendErr(SafeEnc& w, std::string sessionID, std::string message) {
  proto::ErrorMsg m{std::move(sessionID), std::move(message)};
  co_await w.encode(proto::kError, m);
}

asio::awaitable<bool> guestRefused(SafeEnc& w, std::string sessionID, bool guest, std::string password,
                                   std::string label) {
  if (!guest) co_return false;
  std::string path = unattendedPath();
  // The key derivation takes a tenth of a second: off the I/O thread.
  auto verify = [path, password] { return consent::VerifyUnattended(path, password); };
  bool ok = co_await vasio::runBlocking(verify);
  if (ok) co_return false;
  base::logf("{} rifiutato a un chiamante: password di accesso assente o errata (sessione {})", label, sessionID);
  co_await sendErr(w, sessionID, "password di accesso del dispositivo errata o non configurata");
  co_return true;
}

// Shells.

void ShellManager::add(const std::string& id, std::shared_ptr<shell::Session> s) {
  std::lock_guard lk(mu_);
  shells_[id] = std::move(s);
}

std::shared_ptr<shell::Session> ShellManager::get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = shells_.find(id);
  return it == shells_.end() ? nullptr : it->second;
}

void ShellManager::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  shells_.erase(id);
}

void ShellManager::killAll() {
  std::map<std::string, std::shared_ptr<shell::Session>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(shells_);
  }
  for (auto& [id, s] : all) s->Kill();
}

asio::awaitable<void> handleShellOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<ShellManager> reg,
                                      proto::Envelope env) {
  auto req = proto::dataOrEmpty<proto::ShellOpen>(env);
  if (co_await guestRefused(*w, req.session_id, req.guest, req.password, "shell")) co_return;
  base::logf("operator requested shell session {} (shell={} elevate={})", req.session_id, base::quote(req.shell),
             req.elevate);

  // Output and exit wait until "shell.opened" is out and the session registered.
  auto opened = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = opened->get_future().share();
  std::string sid = req.session_id;
  shell::OutputFn onOutput = [w, gate, sid](std::string_view stream, std::string bytes) {
    gate.wait();
    proto::ShellData d{sid, std::string(stream), base::base64Encode(bytes)};
    (void)w->sendBlocking(proto::line(proto::kShellData, d));
  };
  shell::ExitFn onExit = [w, reg, gate, sid](int code, std::optional<base::Error> err) {
    gate.wait();
    proto::ShellExit x{sid, code, err ? err->message() : std::string()};
    (void)w->sendBlocking(proto::line(proto::kShellExit, x));
    reg->remove(sid);
    base::logf("shell session {} ended (code={})", sid, code);
  };

  auto r = shell::Open(req.shell, req.elevate, std::move(onOutput), std::move(onExit));
  if (!r) {
    std::string text = r.error().message();
    co_await sendErr(*w, sid, text);
    base::logf("shell session {} failed to start: {}", sid, text);
    co_return;
  }
  reg->add(sid, r->session);
  proto::ShellOpened o{sid, r->name, r->pid, r->elevated};
  co_await w->encode(proto::kShellOpened, o);
  opened->set_value();
  base::logf("shell session {} opened ({} pid={} elevated={})", sid, r->name, r->pid, r->elevated);
}

asio::awaitable<void> handleShellStdin(std::shared_ptr<ShellManager> reg, proto::Envelope env) {
  auto in = proto::dataOrEmpty<proto::ShellStdin>(env);
  auto s = reg->get(in.session_id);
  if (!s) co_return;
  std::string bytes;
  if (!in.data_b64.empty()) {
    auto d = base::base64Decode(in.data_b64);
    if (d) bytes = std::move(*d);
  }
  bool eof = in.eof;
  if (bytes.empty() && !eof) co_return;
  // A child that does not read its input would block the write: keep it off
  // the I/O thread, and in order, by waiting here.
  auto write = [s, bytes = std::move(bytes), eof] {
    if (!bytes.empty()) (void)s->Write(bytes);
    if (eof) (void)s->CloseStdin();
    return 0;
  };
  co_await vasio::runBlocking(write);
}

// Uploads.

PutSession::~PutSession() {
  if (fd >= 0) ::close(fd);
}

void FileManager::addPut(const std::string& id, std::shared_ptr<PutSession> p) {
  std::lock_guard lk(mu_);
  puts_[id] = std::move(p);
}

std::shared_ptr<PutSession> FileManager::getPut(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = puts_.find(id);
  return it == puts_.end() ? nullptr : it->second;
}

std::shared_ptr<PutSession> FileManager::removePut(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = puts_.find(id);
  if (it == puts_.end()) return nullptr;
  auto p = std::move(it->second);
  puts_.erase(it);
  return p;
}

void FileManager::closeAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, p] : puts_) {
    ::unlink(p->path.c_str());
    finishPut(*p);
  }
  puts_.clear();
}

asio::awaitable<void> handleFilePutOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env) {
  auto req = proto::dataOrEmpty<proto::FilePutOpen>(env);
  if (co_await guestRefused(*w, req.session_id, req.guest, req.password, "upload")) co_return;
  if (req.path.empty()) {
    co_await sendErr(*w, req.session_id, "empty destination path");
    co_return;
  }
  auto mode = static_cast<mode_t>(req.mode & 0777);
  if (mode == 0) mode = 0644;
  int fd = ::open(req.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    co_await sendErr(*w, req.session_id, "open for write: " + base::fromErrno("open", req.path, err).message());
    co_return;
  }
  auto p = std::make_shared<PutSession>();
  p->fd = fd;
  p->path = req.path;
  if (auto entry = pendingOf(*p)) journal().add(std::move(*entry));
  reg->addPut(req.session_id, p);
  base::logf("file upload {} -> {}", req.session_id, req.path);
  proto::FilePutReady ready{req.session_id};
  co_await w->encode(proto::kFilePutReady, ready);
}

void handleFilePutData(FileManager& reg, const proto::Envelope& env) {
  auto d = proto::dataOrEmpty<proto::FilePutData>(env);
  auto p = reg.getPut(d.session_id);
  if (!p || p->fd < 0) return;
  auto bytes = base::base64Decode(d.data_b64);
  if (!bytes) return;  // dropped: the final digest tells the sender
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::write(p->fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  p->hash.update(std::string_view(bytes->data(), done));
  p->bytes += static_cast<std::int64_t>(done);
}

asio::awaitable<void> handleFilePutDone(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env) {
  auto d = proto::dataOrEmpty<proto::FilePutDone>(env);
  auto p = reg->removePut(d.session_id);
  if (!p) co_return;
  std::string actual = p->hash.hex();
  bool mismatch = !d.sha256.empty() && !pki::sameDigest(d.sha256, actual);
  // Deleted before it leaves the journal, so a kill in between loses nothing.
  if (mismatch) ::unlink(p->path.c_str());
  finishPut(*p);
  if (mismatch) {
    co_await sendErr(*w, d.session_id,
                     fmt::format("checksum mismatch: got {}, expected {} (file discarded)", actual, d.sha256));
    co_return;
  }
  base::logf("file upload {} complete ({} bytes, sha256={})", d.session_id, p->bytes, actual);
  proto::FilePutOK ok{d.session_id, p->bytes, actual};
  co_await w->encode(proto::kFilePutOK, ok);
}

namespace {

// Streams one download; stops at the first failed send.
asio::awaitable<void> sendFile(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                               std::shared_ptr<GetWindow> win, int fd, std::string sid) {
  pki::Sha256 hash;
  std::string buf(kDownloadChunk, '\0');
  std::int64_t sent = 0;
  for (;;) {
    if (win && !co_await win->admit(sent, kAckPatience)) {
      ::close(fd);
      reg->removeGet(sid, win.get());
      base::logf("file download {} stopped: no acknowledgement from the operator", sid);
      co_await sendErr(*w, sid, "download interrotto: l'operatore non conferma la ricezione");
      co_return;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++sent;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    proto::FileGetData d{sid, base::base64Encode(std::string_view(buf.data(), static_cast<std::size_t>(n)))};
    auto ok = co_await w->encode(proto::kFileGetData, d);
    if (!ok) {
      ::close(fd);
      if (win) reg->removeGet(sid, win.get());
      co_return;
    }
  }
  ::close(fd);
  if (win) reg->removeGet(sid, win.get());
  std::string digest = hash.hex();
  proto::FileGetDone done{sid, digest};
  co_await w->encode(proto::kFileGetDone, done);
  base::logf("file download {} complete (sha256={})", sid, digest);
}

}  // namespace

asio::awaitable<void> handleFileGetOpen(std::shared_ptr<SafeEnc> w, std::shared_ptr<FileManager> reg,
                                        proto::Envelope env) {
  auto req = proto::dataOrEmpty<proto::FileGetOpen>(env);
  if (co_await guestRefused(*w, req.session_id, req.guest, req.password, "download")) co_return;
  if (req.path.empty()) {
    co_await sendErr(*w, req.session_id, "empty source path");
    co_return;
  }
  int fd = ::open(req.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    co_await sendErr(*w, req.session_id, "open for read: " + base::fromErrno("open", req.path, err).message());
    co_return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    co_await sendErr(*w, req.session_id, base::fromErrno("stat", req.path, err).message());
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    co_await sendErr(*w, req.session_id, "path is a directory");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // An operator that acknowledges gets a window (bounded, whatever it asked).
  std::shared_ptr<GetWindow> win;
  if (req.window > 0) {
    win = std::make_shared<GetWindow>(ex, std::min(req.window, kMaxDownloadWindow));
    reg->addGet(req.session_id, win);
  }
  proto::FileGetMeta meta{req.session_id, static_cast<std::int64_t>(st.st_size),
                          static_cast<std::uint32_t>(st.st_mode & 0777), win ? win->size() : 0};
  co_await w->encode(proto::kFileGetMeta, meta);
  base::logf("file download {} <- {} ({} bytes)", req.session_id, req.path, static_cast<long long>(st.st_size));
  auto task = sendFile(w, reg, win, fd, req.session_id);
  asio::co_spawn(ex, std::move(task), asio::detached);
}

asio::awaitable<void> handleInvGet(std::shared_ptr<SafeEnc> w, proto::Envelope env) {
  auto req = proto::dataOrEmpty<proto::InvGet>(env);
  base::logf("inventario richiesto (sessione {})", req.session_id);
  auto collect = [] { return inventory::Collect(); };
  auto inv = co_await vasio::runBlocking(collect);
  inv.session_id = req.session_id;
  co_await w->encode(proto::kInvData, inv);
}

}  // namespace agent
