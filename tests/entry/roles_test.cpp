/*
 * Checks how the entry point picks a role. resolveRole maps an executable path, its arguments and
 * a flag to a Resolution: a role name plus the arguments left for that role. baseName drops the
 * directory part of a path, and lookupRole accepts only exact role names. The last test runs the
 * built binary and checks that a missing or unknown role exits with status 2, prints the usage
 * text on standard error and writes nothing to standard output.
 */
#include <gtest/gtest.h>

#include "entry/roles.hpp"
#include "support/process.hpp"

namespace {

using entry::Resolution;
using entry::resolveRole;
using V = std::vector<std::string>;

// One row: the executable path as started, the arguments after the program name, the flag passed
// third to resolveRole, and the expected role with the arguments left for it.
struct Case {
  const char* exe;
  V args;
  bool defaultServer;
  Resolution want;
};

// The rows show these rules. A role taken from the executable name keeps every argument, while an
// explicit first argument is consumed as the role. The name is matched without regard to case
// after one ".exe" suffix is dropped, so a name ending in ".exe" twice matches nothing and the
// unknown "x" becomes the role. With no arguments and no name match, the flag chooses between
// "gui" and an empty role. An unknown first argument such as "Agent" is passed through as the
// role.
TEST(ResolveRole, Table) {
  const Case cases[] = {
      {"velmora.exe", {}, true, {"gui", {}}},
      {"velmora.exe", {}, false, {"", {}}},
      {"velmora-agent.exe", {"-server", "https://h:8443"}, false, {"agent", {"-server", "https://h:8443"}}},
      {"velmora.exe", {"agent", "-server", "https://h:8443"}, false, {"agent", {"-server", "https://h:8443"}}},
      // The service and helper roles win over the executable name.
      {"velmora-server.exe", {"service", "run"}, false, {"service", {"run"}}},
      {"velmora-agent", {"service", "run", "-config", "c.json"}, false, {"service", {"run", "-config", "c.json"}}},
      {"Velmora-WebConsole.EXE", {}, false, {"console", {}}},
      {"VELMORA-CTL.EXE", {"shell", "-device", "x"}, false, {"ctl", {"shell", "-device", "x"}}},
      {"velmora-ctl", {"ctl"}, false, {"ctl", {"ctl"}}},  // the name's role keeps every argument
      {".exe", {"server", "serve"}, false, {"server", {"serve"}}},
      {".exe", {}, true, {"gui", {}}},
      {"velmora.exe", {"Agent"}, false, {"Agent", {}}},
      {"velmora.exe", {"session-helper", "x", "y"}, false, {"session-helper", {"x", "y"}}},
      {"velmora-agent.exe.exe", {"x"}, false, {"x", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + (c.args.empty() ? "" : " " + c.args[0]));
    EXPECT_EQ(resolveRole(c.exe, c.args, c.defaultServer), c.want);
  }
}

TEST(ResolveRole, BaseName) {
  EXPECT_EQ(entry::baseName("/usr/bin/velmora-ctl"), "velmora-ctl");
  EXPECT_EQ(entry::baseName("C:\\Program Files\\Velmora\\velmora-agent.exe"), "velmora-agent.exe");
  EXPECT_EQ(entry::baseName("velmora"), "velmora");
}

TEST(Roles, UnknownAndCaseSensitive) {
  // Lookup is exact, so "Agent" (case) and "servers" (suffix) are rejected along with the empty
  // string and help words. "session-helper" is known even though the usage text does not list it.
  for (const char* name : {"", "help", "-h", "Agent", "servers"}) EXPECT_EQ(entry::lookupRole(name), nullptr) << name;
  for (const char* name : {"agent", "server", "ctl", "console", "gui", "diagnosi", "service", "session-helper"})
    EXPECT_NE(entry::lookupRole(name), nullptr) << name;
}

// Compared byte for byte with standard error, final newline included; it lists seven roles and
// leaves out session-helper.
const char* const kUsage =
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

// The built executable, run for real.
TEST(Executable, UsageWithoutRole) {
  // Three ways to reach the usage text: no role at all, "help", and a role in the wrong case after
  // a full path. The failure message shows the last argument to tell the runs apart.
  for (const V& argv : {V{"velmora"}, V{"velmora", "help"}, V{"/opt/x/velmora.exe", "Agent", "-x"}}) {
    auto r = testsupport::runProcess(VELMORA_BIN, argv);
    EXPECT_EQ(r.exitCode, 2) << argv.back();
    EXPECT_EQ(r.err, kUsage) << argv.back();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
