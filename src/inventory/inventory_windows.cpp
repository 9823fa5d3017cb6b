#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inventory/inventory.hpp"

namespace inventory {
namespace {

// A hung WMI provider must not hold the control session forever.
constexpr DWORD kQueryTimeoutMs = 60'000;
// The object is a few hundred bytes per disk; more than this is not our script.
constexpr size_t kMaxOutput = 1 << 20;

// One line, no double quotes and no backslashes, so it passes through the
// command line unchanged. The type data of System.Array is dropped first
// because Windows PowerShell otherwise writes arrays as {"value":...,"Count":...};
// the disks go through a list so that one disk is still written as a list.
constexpr wchar_t kScript[] =
    L"Remove-TypeData -TypeName System.Array -ErrorAction SilentlyContinue; "
    L"$ErrorActionPreference = 'Stop'; "
    L"try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch { }; "
    L"$os = Get-CimInstance -ClassName Win32_OperatingSystem; "
    L"$cpu = @(Get-CimInstance -ClassName Win32_Processor)[0]; "
    L"$cpuName = ''; $cores = [int64]0; "
    L"if ($cpu) { $cpuName = [string]$cpu.Name; $cores = [int64]$cpu.NumberOfCores }; "
    L"$disks = New-Object System.Collections.Generic.List[object]; "
    L"foreach ($d in @(Get-CimInstance -ClassName Win32_LogicalDisk -Filter 'DriveType=3')) { "
    L"$disks.Add([ordered]@{ mount = [string]$d.DeviceID; fstype = [string]$d.FileSystem; "
    L"total = [uint64]$d.Size; free = [uint64]$d.FreeSpace }) }; "
    L"$up = [int64][math]::Floor(((Get-Date) - $os.LastBootUpTime).TotalSeconds); "
    L"[ordered]@{ os_caption = [string]$os.Caption; os_version = [string]$os.Version; "
    L"cpu = $cpuName; cores = $cores; "
    L"mem_total = [uint64]$os.TotalVisibleMemorySize * [uint64]1024; "
    L"mem_free = [uint64]$os.FreePhysicalMemory * [uint64]1024; "
    L"uptime_sec = $up; disks = $disks.ToArray() } | ConvertTo-Json -Compress -Depth 4";

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string narrow(const wchar_t* s, size_t len) {
  if (s == nullptr || len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}
std::string narrow(const wchar_t* s) { return s ? narrow(s, std::wcslen(s)) : std::string(); }

base::Error lastError(std::string_view what) {
  DWORD code = ::GetLastError();
  return base::errorf("{}: {}", what, std::system_category().message(static_cast<int>(code)));
}

// One argument in the form the C runtime's command-line parser reads back:
// quotes around it, backslashes doubled only where they precede a quote.
void appendArg(std::wstring& cmd, std::wstring_view arg) {
  if (!cmd.empty()) cmd.push_back(L' ');
  cmd.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd.push_back(c);
  }
  cmd.append(backslashes * 2, L'\\');
  cmd.push_back(L'"');
}

// Windows PowerShell from the system directory: never a program of the same
// name that happens to sit in the working or the executable's directory.
std::wstring powershellPath() {
  wchar_t dir[MAX_PATH] = {};
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  return std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// Runs program with args and no window, returning its standard output.
// Standard input and error are the null device; only those handles and the
// output pipe are inherited.
base::Result<std::string> runHidden(const std::wstring& program, const std::vector<std::wstring>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) return base::fail(lastError("create pipe"));
  Handle readEnd(rd), writeEnd(wr);
  if (!::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0)) return base::fail(lastError("pipe"));
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
  if (!nul) return base::fail(lastError("open NUL"));

  HANDLE inherit[2] = {writeEnd.get(), nul.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return base::fail(lastError("attribute list"));
  struct AttrsGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrsGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
    return base::fail(lastError("attribute list"));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attrs;

  std::wstring cmd;
  appendArg(cmd, program);
  for (const auto& a : args) appendArg(cmd, a);

  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si.StartupInfo, &pi))
    return base::fail(lastError("start powershell"));
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copies go, so the pipe reports its end once the child has finished.
  writeEnd.reset();
  nul.reset();

  std::string out;
  bool tooLarge = false;
  std::thread reader([&] {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      // Keep draining past the limit so the child never blocks on a full pipe.
      if (out.size() + got > kMaxOutput) tooLarge = true;
      else out.append(buf, got);
    }
  });
  bool timedOut = ::WaitForSingleObject(process.get(), kQueryTimeoutMs) == WAIT_TIMEOUT;
  if (timedOut) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  reader.join();

  if (timedOut) return base::fail(base::Error("powershell: no answer within 60 s", base::ErrorKind::Timeout));
  DWORD code = 1;
  if (!::GetExitCodeProcess(process.get(), &code)) return base::fail(lastError("powershell"));
  if (code != 0) return base::failf("powershell: exit status {}", code);
  if (tooLarge) return base::fail(base::Error("powershell: output too large", base::ErrorKind::TooLarge));
  return out;
}

std::string addressText(const SOCKADDR* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    // sin6_addr alone: a link-local scope is not part of the prefix text.
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return buf;
  }
  return {};
}

}  // namespace

base::Result<QueryResult> query() {
  try {
    auto out = runHidden(powershellPath(), {L"-NoProfile", L"-NonInteractive", L"-Command", kScript});
    if (!out) return base::fail(base::wrap(std::move(out.error()), "inventory query"));
    return decodeQuery(*out);
  } catch (const std::exception& e) {
    return base::failf("inventory query: {}", e.what());
  }
}

std::vector<proto::NetIface> collectNet() {
  // inet_ntop lives in Winsock, which wants to be started first.
  WSADATA wsa{};
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {};
  struct WsaGuard {
    ~WsaGuard() { ::WSACleanup(); }
  } wsaGuard;

  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};

  std::vector<proto::NetIface> ifaces;
  try {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      proto::NetIface iface;
      iface.name = narrow(a->FriendlyName);
      iface.mac = formatMac(a->PhysicalAddress, a->PhysicalAddressLength);
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (u->Address.lpSockaddr == nullptr) continue;
        std::string text = addressText(u->Address.lpSockaddr);
        if (!text.empty()) iface.addrs.push_back(text + "/" + std::to_string(u->OnLinkPrefixLength));
      }
      if (!iface.addrs.empty()) ifaces.push_back(std::move(iface));
    }
  } catch (...) {
    return {};
  }
  return ifaces;
}

std::string hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
  return narrow(name.c_str(), size);
}

// DOMAIN\name of the account the process token belongs to.
std::string userName() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;

  DWORD nameLen = 0, domainLen = 0;
  SID_NAME_USE use{};
  ::LookupAccountSidW(nullptr, sid, nullptr, &nameLen, nullptr, &domainLen, &use);
  if (nameLen == 0) return {};
  std::wstring name(nameLen, L'\0'), domain(domainLen > 0 ? domainLen : 1, L'\0');
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) return {};
  std::string user = narrow(name.c_str(), nameLen);
  std::string dom = narrow(domain.c_str(), domainLen);
  return dom.empty() ? user : dom + "\\" + user;
}

std::int64_t logicalProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    int n = std::popcount(static_cast<std::uint64_t>(process));
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace inventory
