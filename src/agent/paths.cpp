#include "agent/paths.hpp"

#include <cstdlib>

#include "base/strings.hpp"
#include "base/files.hpp"

namespace agent {

namespace {

constexpr std::string_view kSeparators = "/\\";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string winJoin(std::string dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + std::string(name);
}

// The root part that must stay when everything after it is cut: "/", or a
// drive such as "C:\".
size_t rootLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z'))
    return p.size() >= 3 && kSeparators.find(p[2]) != std::string_view::npos ? 3 : 2;
  return !p.empty() && kSeparators.find(p[0]) != std::string_view::npos ? 1 : 0;
}

}  // namespace

InstallPaths windowsPaths() {
  InstallPaths p;
  std::string programData = env("ProgramData");
  p.installDir = winJoin(env("ProgramFiles"), "Velmora");
  p.program = winJoin(p.installDir, "velmora.exe");
  p.dataDir = winJoin(programData, "Velmora");
  p.stateDir = winJoin(p.dataDir, "agent");
  p.serviceConfig = winJoin(p.stateDir, "service.json");
  p.codeFile = winJoin(p.dataDir, "code.txt");
  p.shortcut = winJoin(programData, "Microsoft\\Windows\\Start Menu\\Programs\\Velmora.lnk");
  p.installLog = winJoin(p.dataDir, "install.log");
  return p;
}

InstallPaths linuxPaths() {
  InstallPaths p;
  p.installDir = "/opt/velmora";
  p.program = "/opt/velmora/velmora";
  p.dataDir = "/var/lib/velmora";
  p.stateDir = p.dataDir + "/agent";
  p.serviceConfig = p.stateDir + "/service.json";
  p.codeFile = p.dataDir + "/code.txt";
  p.shortcut = "/usr/share/applications/velmora.desktop";
  p.installLog = p.dataDir + "/install.log";
  return p;
}

InstallPaths installPaths() {
#if defined(_WIN32)
  return windowsPaths();
#else
  return linuxPaths();
#endif
}

std::string parentDir(std::string_view dir) {
  size_t root = rootLength(dir);
  std::string_view rest = dir;
  // Drop trailing separators, then the last element, then the separators before it.
  while (rest.size() > root && kSeparators.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  size_t cut = rest.find_last_of(kSeparators);
  if (cut == std::string_view::npos || cut < root) return root ? std::string(dir.substr(0, root)) : ".";
  rest = rest.substr(0, cut);
  while (rest.size() > root && kSeparators.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  return std::string(rest.empty() ? dir.substr(0, root) : rest);
}

std::string codeFileFor(std::string_view stateDir) {
  std::string parent = parentDir(stateDir);
  // Keep the separator style of the path given.
  char sep = stateDir.find('\\') != std::string_view::npos && stateDir.find('/') == std::string_view::npos ? '\\' : '/';
  if (kSeparators.find(parent.back()) == std::string_view::npos) parent += sep;
  return parent + "code.txt";
}

base::Result<void> publishCode(const std::string& stateDir, std::string_view code) {
  if (code.empty()) return {};
  // Replaced through a rename: a reader never sees the file empty or half written.
  return base::writeFileAtomic(codeFileFor(stateDir), code, 0644);
}

std::string installedCodeAt(const std::string& path) {
  auto text = base::readFileBounded(path, 4096);
  if (!text) return {};
  return std::string(base::trimSpace(*text));
}

std::string InstalledCode() { return installedCodeAt(installPaths().codeFile); }

std::string defaultStateDir() {
#if defined(_WIN32)
  std::string base = env("APPDATA");
  if (base.empty()) return "./velmora-agent-state";
  return winJoin(winJoin(base, "Velmora"), "agent");
#else
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return "./velmora-agent-state";
    base = base::joinPath(home, ".config");
  }
  return base::joinPath(base::joinPath(base, "Velmora"), "agent");
#endif
}

}  // namespace agent
