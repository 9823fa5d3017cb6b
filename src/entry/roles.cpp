#include "entry/roles.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/quote.hpp"
#include "netpath/netpath.hpp"
#ifdef VELMORA_ROLE_agent
#include "agent/agent.hpp"
#endif
#ifdef VELMORA_ROLE_ctl
#include "ctl/ctl.hpp"
#endif
#include "server/main.hpp"

namespace entry {

namespace {

constexpr std::string_view kUsage =
    "Velmora - assistenza remota dichiarata\n"
    "\n"
    "Uso: velmora <ruolo> [opzioni]\n"
    "\n"
    "  gui       finestra: mostra il codice di questo dispositivo e chiama un altro codice\n"
    "  agent     questo dispositivo viene assistito\n"
    "  diagnosi  verifica quali percorsi raggiungono il server (DNS, porte, 443, certificato)\n"
    "  ctl       assiste un altro dispositivo (shell, file, schermo, inventario)\n"
    "  server    server di controllo (enrollment, CA, relay)\n"
    "  console   console web dell'operatore\n"
    "  service   servizio Windows: run -config <file>\n";

struct ExeName {
  std::string_view name;
  std::string_view role;
};
constexpr ExeName kExeNames[] = {
    {"velmora-agent", "agent"},
    {"velmora-server", "server"},
    {"velmora-ctl", "ctl"},
    {"velmora-webconsole", "console"},
};

// Roles whose packages are not part of this build yet say so and stop.
template <const char* Name>
void unavailable(std::vector<std::string>) {
  std::string line = fmt::format("velmora: il ruolo {} non è disponibile in questa build\n",
                                 base::quote(Name));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

constexpr char kAgent[] = "agent", kServer[] = "server", kCtl[] = "ctl", kConsole[] = "console",
               kGui[] = "gui", kDiagnosi[] = "diagnosi", kService[] = "service",
               kSessionHelper[] = "session-helper";

struct Role {
  std::string_view name;
  RoleMain main;
};
constexpr Role kRoles[] = {
#ifdef VELMORA_ROLE_agent
    {kAgent, agent::Main},
#else
    {kAgent, unavailable<kAgent>},
#endif
    {kServer, server::Main},
#ifdef VELMORA_ROLE_ctl
    {kCtl, ctl::Main},
#else
    {kCtl, unavailable<kCtl>},
#endif
    {kConsole, unavailable<kConsole>},
    {kGui, unavailable<kGui>},
    {kDiagnosi, netpath::DiagnoseMain},
    {kService, unavailable<kService>},
    {kSessionHelper, unavailable<kSessionHelper>},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view baseName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

Resolution resolveRole(std::string_view exeName, std::span<const std::string> args,
                       bool defaultServerPresent) {
  auto rest = [&](size_t from) {
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  // The service and the session helper are started with their role first,
  // whatever the copy of the executable is called.
  if (!args.empty() && (args[0] == "service" || args[0] == "session-helper"))
    return {args[0], rest(1)};

  std::string name = lower(exeName);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  for (const auto& e : kExeNames)
    if (name == e.name) return {std::string(e.role), rest(0)};

  if (!args.empty()) return {args[0], rest(1)};
  if (defaultServerPresent) return {"gui", {}};
  return {"", {}};
}

std::string_view usageText() { return kUsage; }

void usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

RoleMain lookupRole(std::string_view role) {
  for (const auto& r : kRoles)
    if (r.name == role) return r.main;
  return nullptr;
}

int run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string_view exe = argc > 0 && argv[0] ? baseName(argv[0]) : std::string_view{};
  Resolution r = resolveRole(exe, args, !base::defaultServerURL().empty());
  RoleMain main = lookupRole(r.role);
  if (!main) usage();
  main(std::move(r.args));
  return 0;
}

}  // namespace entry
