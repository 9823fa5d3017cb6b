#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/encoding.hpp"
#include "ctl/ctl.hpp"
#include "proto/types.hpp"

namespace ctl {

namespace {

constexpr std::size_t kStdinChunk = 4096;

// The bytes of text, or of a damaged text those of the whole quanta before
// the fault.
std::string decodeShown(std::string_view text) {
  if (auto all = base::base64Decode(text)) return std::move(*all);
  std::string out, quantum;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    quantum += c;
    if (quantum.size() < 4) continue;
    if (!base::appendBase64Decoded(out, quantum) || quantum.back() == '=') break;
    quantum.clear();
  }
  return out;
}

// Hands one line to the io thread and waits until it is written, so a fast
// local input is paced by the connection instead of piling up in memory.
bool sendFromThread(asio::any_io_executor ex, const std::shared_ptr<Writer>& enc, std::string line) {
  try {
    auto done = asio::co_spawn(ex, enc->send(std::move(line)), asio::use_future);
    return done.get().has_value();
  } catch (...) {
    return false;
  }
}

// Local standard input, read in blocking calls on its own thread: every read
// becomes one shell.stdin as it is, and the end of input one last eof.
void inputLoop(asio::any_io_executor ex, std::shared_ptr<Writer> enc, std::string sid) {
  std::string buf(kStdinChunk, '\0');
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      proto::ShellStdin in{sid, base::base64Encode(std::string_view(buf.data(), static_cast<std::size_t>(n))), false};
      if (!sendFromThread(ex, enc, proto::line(proto::kShellStdin, in))) return;
      continue;
    }
    proto::ShellStdin eof{sid, "", true};
    sendFromThread(ex, enc, proto::line(proto::kShellStdin, eof));
    return;
  }
}

// The only reader of the connection; returns the process's exit status.
asio::awaitable<int> readLoop(Session& s, const std::string& device) {
  for (;;) {
    auto env = co_await ReadEnvelope(*s.br);
    if (!env) {
      writeFd(2, fmt::format("\n[velmora] connessione chiusa: {}\n", env.error()));
      co_return 1;
    }
    const std::string& t = env->type;
    if (t == proto::kShellOpened) {
      auto o = decodeLenient<proto::ShellOpened>(*env);
      writeFd(2, fmt::format("[velmora] shell {} avviata su {} (pid={}, elevato={}). Ctrl-D o 'exit' per chiudere.\n",
                             o.shell, device, o.pid, o.elevated));
    } else if (t == proto::kShellData) {
      auto d = decodeLenient<proto::ShellData>(*env);
      writeFd(d.stream == "stderr" ? 2 : 1, decodeShown(d.data_b64));
    } else if (t == proto::kShellExit) {
      auto x = decodeLenient<proto::ShellExit>(*env);
      if (!x.err.empty())
        writeFd(2, fmt::format("\n[velmora] sessione terminata (code={}): {}\n", x.code, x.err));
      else
        writeFd(2, fmt::format("\n[velmora] sessione terminata (code={})\n", x.code));
      co_return static_cast<int>(x.code);
    } else if (t == proto::kError) {
      writeFd(2, fmt::format("\n[velmora] errore: {}\n", describeErr(*env)));
      co_return 1;
    }
  }
}

asio::awaitable<void> shellTask(asio::io_context& io, const CommonFlags& flags, std::string shell, bool elevate,
                                int& status) {
  Session s = co_await dial(flags);
  std::string sid = newSessionID();
  proto::ShellOpen open;
  open.session_id = sid;
  open.device_id = *flags.device;
  open.shell = std::move(shell);
  open.elevate = elevate;
  std::string line = proto::line(proto::kShellOpen, open);
  co_await mustSend(s, std::move(line), "open send");

  // Blocked in read() until the process ends; never joined.
  std::thread(inputLoop, s.conn->get_executor(), s.enc, sid).detach();
  status = co_await readLoop(s, *flags.device);
  // A send the input thread still waits for must not keep the process alive.
  io.stop();
}

}  // namespace

void cmdShell(std::vector<std::string> args) {
  base::FlagSet fs("shell");
  CommonFlags flags = registerCommon(fs);
  auto* shell = fs.String("shell", "", "shell: cmd|powershell|bash|sh (default: agent chooses)");
  auto* elevate = fs.Bool("elevate", false, "request elevated (root/admin) shell");
  fs.parseOrExit(args);

  asio::io_context io;
  int status = 1;
  runTask(io, shellTask(io, flags, *shell, *elevate, status));
  // The input thread may still sit in read(); the session is over.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ctl
