#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/process.hpp"

namespace shell {

bool isElevated() {
  // Only administrators may open the raw disk; the handle is not used.
  HANDLE h = CreateFileW(L"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

namespace detail {

namespace {

using namespace std::chrono_literals;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

base::ErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return base::ErrorKind::NotExist;
    case ERROR_ACCESS_DENIED: return base::ErrorKind::Permission;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return base::ErrorKind::Closed;
    case ERROR_OPERATION_ABORTED: return base::ErrorKind::Canceled;
    default: return base::ErrorKind::None;
  }
}

// "op: reason" with the system's text for code.
base::Error winError(std::string_view op, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : fmt::format("error {}", code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.'))
    text.pop_back();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(fmt::format("{}: {}", op, text), kindOf(code));
}

void closeHandle(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// The program's full path, searched in the directories of PATH only.
base::Result<std::wstring> lookPath(const std::string& name) {
  std::wstring wname = widen(name);
  if (name.find_first_of("\\/:") != std::string::npos) return wname;
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  if (!path.empty()) {
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
      DWORD got = SearchPathW(path.c_str(), wname.c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(),
                              nullptr);
      if (got == 0) break;
      if (got < found.size()) {
        found.resize(got);
        return found;
      }
      found.resize(got);
    }
  }
  return base::fail(base::Error(fmt::format("exec: \"{}\": executable file not found in %PATH%", name),
                                base::ErrorKind::NotExist));
}

// One argument as the child's command-line parser reads it back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (auto it = a.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == a.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
  return out;
}

// A blocking pipe call on one thread that another thread may have to end:
// cancel interrupts the call in progress and refuses later ones.
class Cancelable {
 public:
  ~Cancelable() { closeHandle(thread_); }

  // Runs op unless canceled; false when it did not run.
  template <typename F>
  bool run(F&& op) {
    {
      std::lock_guard lk(mu_);
      if (canceled_) return false;
      if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread_, THREAD_TERMINATE,
                           FALSE, 0))
        thread_ = nullptr;
      running_ = true;
    }
    op();
    std::lock_guard lk(mu_);
    running_ = false;
    closeHandle(thread_);
    done_.notify_all();
    return true;
  }

  void cancel() {
    std::unique_lock lk(mu_);
    canceled_ = true;
    // The call may not have entered the system yet: retry until it has left.
    while (running_) {
      if (thread_) CancelSynchronousIo(thread_);
      done_.wait_for(lk, 10ms);
    }
  }

  bool canceled() {
    std::lock_guard lk(mu_);
    return canceled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool canceled_ = false;
  bool running_ = false;
  HANDLE thread_ = nullptr;
};

class WinProcess final : public Process {
 public:
  WinProcess(HANDLE process, DWORD pid, HANDLE in, HANDLE out, HANDLE err)
      : process_(process), pid_(pid), in_(in), out_{out, err} {}

  ~WinProcess() override {
    {
      std::lock_guard lk(stateMu_);
      if (!reaped_) TerminateProcess(process_, 1);
    }
    closeHandle(in_);
    closeHandle(out_[0]);
    closeHandle(out_[1]);
    closeHandle(process_);
  }

  int pid() const override { return static_cast<int>(pid_); }

  base::Result<void> writeStdin(std::string_view bytes) override {
    std::lock_guard lk(inMu_);
    while (!bytes.empty()) {
      if (!in_) return base::fail(closedError("write"));
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD wrote = 0;
      BOOL ok = FALSE;
      DWORD code = 0;
      if (!inOp_.run([&] {
            ok = WriteFile(in_, bytes.data(), chunk, &wrote, nullptr);
            code = ok ? 0 : GetLastError();
          }))
        return base::fail(closedError("write"));
      if (!ok) {
        if (code == ERROR_OPERATION_ABORTED) return base::fail(closedError("write"));
        return base::fail(winError("write stdin", code));
      }
      bytes.remove_prefix(wrote);
    }
    return {};
  }

  base::Result<void> closeStdin() override {
    if (closingIn_.exchange(true)) return base::fail(closedError("close"));
    inOp_.cancel();  // a write blocked on a full pipe gives up
    std::lock_guard lk(inMu_);
    closeHandle(in_);
    return {};
  }

  base::Result<std::size_t> read(Stream s, std::span<char> buf, bool wait) override {
    const int i = s == Stream::Stdout ? 0 : 1;
    HANDLE h = out_[i];
    if (!h) return base::fail(base::Error("read: file already closed", base::ErrorKind::Closed));
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!wait) {
      DWORD avail = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return std::size_t{0};
      DWORD got = 0;
      if (!ReadFile(h, buf.data(), std::min(avail, want), &got, nullptr)) return std::size_t{0};
      return std::size_t{got};
    }
    for (;;) {
      DWORD got = 0;
      BOOL ok = FALSE;
      DWORD code = 0;
      if (!readOps_[i].run([&] {
            ok = ReadFile(h, buf.data(), want, &got, nullptr);
            code = ok ? 0 : GetLastError();
          }))
        return base::fail(base::Error("read: stopped", base::ErrorKind::Canceled));
      if (ok) {
        if (got > 0) return std::size_t{got};
        continue;  // the child wrote zero bytes; the pipe is still open
      }
      if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
      if (code == ERROR_OPERATION_ABORTED)
        return base::fail(base::Error("read: stopped", base::ErrorKind::Canceled));
      return base::fail(winError("read", code));
    }
  }

  void stopReads() override {
    readOps_[0].cancel();
    readOps_[1].cancel();
  }

  void closeOutputs() override {
    closeHandle(out_[0]);
    closeHandle(out_[1]);
  }

  void waitEnded() override { WaitForSingleObject(process_, INFINITE); }

  ExitStatus reap() override {
    std::lock_guard lk(stateMu_);
    if (reaped_) return {-1, base::Error("wait: already waited for")};
    reaped_ = true;
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return {-1, winError("wait", GetLastError())};
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return {-1, winError("GetExitCodeProcess", GetLastError())};
    return {static_cast<std::int64_t>(code), std::nullopt};
  }

  void kill() override {
    std::lock_guard lk(stateMu_);
    if (!reaped_) TerminateProcess(process_, 1);
  }

 private:
  static base::Error closedError(std::string_view op) {
    return base::Error(fmt::format("{} stdin: file already closed", op), base::ErrorKind::Closed);
  }

  HANDLE process_;
  const DWORD pid_;
  std::mutex inMu_;  // one writer at a time; the handle stays open while it writes
  HANDLE in_;
  Cancelable inOp_;
  std::atomic<bool> closingIn_{false};
  HANDLE out_[2];
  Cancelable readOps_[2];
  std::mutex stateMu_;
  bool reaped_ = false;
};

// Handles that are closed again unless handed over.
struct Handles {
  std::vector<HANDLE*> owned;
  ~Handles() {
    for (HANDLE* h : owned) closeHandle(*h);
  }
};

}  // namespace

base::Result<std::unique_ptr<Process>> start(const Program& program) {
  auto path = lookPath(program.path);
  if (!path) return base::fail(std::move(path.error()));

  // All ends start non-inheritable; only the child's ends are made inheritable,
  // and the handle list below gives the child exactly those three.
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  Handles guard{{&inR, &inW, &outR, &outW, &errR, &errW}};
  if (!CreatePipe(&inR, &inW, nullptr, 0) || !CreatePipe(&outR, &outW, nullptr, 0) ||
      !CreatePipe(&errR, &errW, nullptr, 0))
    return base::fail(winError("pipe", GetLastError()));
  for (HANDLE h : {inR, outW, errW})
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return base::fail(winError("pipe", GetLastError()));

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return base::fail(winError("fork/exec " + narrow(*path), GetLastError()));
  HANDLE inherit[3] = {inR, outW, errW};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return base::fail(winError("fork/exec " + narrow(*path), code));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inR;
  si.StartupInfo.hStdOutput = outW;
  si.StartupInfo.hStdError = errW;
  si.lpAttributeList = attrs;

  std::wstring cmdline = quoteArg(widen(program.path));
  for (const auto& a : program.args) cmdline += L" " + quoteArg(widen(a));

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(path->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD code = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return base::fail(winError("fork/exec " + narrow(*path), code));
  CloseHandle(pi.hThread);

  closeHandle(inR);
  closeHandle(outW);
  closeHandle(errW);
  auto proc = std::make_unique<WinProcess>(pi.hProcess, pi.dwProcessId, inW, outR, errR);
  inW = outR = errR = nullptr;  // owned by proc now
  return proc;
}

}  // namespace detail
}  // namespace shell
