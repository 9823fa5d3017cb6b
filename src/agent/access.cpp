#include "agent/access.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "agent/identity.hpp"
#include "agent/paths.hpp"
#include "base/terminal.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "consent/unattended.hpp"

namespace agent {

namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void setAccessMain(std::vector<std::string> args) {
  base::FlagSet fs("set-access");
  auto* state = fs.String("state", defaultStateDir(), "directory for agent state");
  auto* password = fs.String("password", "", "password di accesso non vigilato (min 6 caratteri)");
  fs.parseOrExit(args);

  // A password on the command line is visible to every local user in the
  // process list, so without -password it is read from standard input.
  std::string pw = fs.isSet("password") ? *password : base::readPassword();
  if (pw.size() < kMinAccessPasswordBytes) base::fatal("password troppo corta (min 6 caratteri)");
  if (auto r = consent::SetUnattended(base::joinPath(*state, kUnattendedFile), pw); !r)
    base::fatalf("set-access: {}", r.error());
  print("Accesso non vigilato ABILITATO.\n");
}

void disableAccessMain(std::vector<std::string> args) {
  base::FlagSet fs("disable-access");
  auto* state = fs.String("state", defaultStateDir(), "directory for agent state");
  fs.parseOrExit(args);

  if (auto r = consent::DisableUnattended(base::joinPath(*state, kUnattendedFile)); !r)
    base::fatalf("disable-access: {}", r.error());
  print("Accesso non vigilato disabilitato.\n");
}

}  // namespace agent
