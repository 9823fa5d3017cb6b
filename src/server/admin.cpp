// `server token` and `server user`: work on the data directory from a shell.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "auth/auth.hpp"
#include "base/terminal.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "server/main.hpp"
#include "store/store.hpp"

namespace server {

namespace {

using namespace std::chrono_literals;

// Longest token lifetime: far beyond any real use, well inside what a time stamp holds.
constexpr auto kMaxTokenLifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(100 * 366 * 24h);

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// s left-aligned in width characters (code points, not bytes).
std::string padRight(std::string_view s, std::size_t width) {
  std::size_t chars = static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

void cmdToken(const std::vector<std::string>& args) {
  base::FlagSet fs("token");
  auto* data = fs.String("data", "./data", "data directory (store + CA)");
  auto* label = fs.String("label", "", "human label, e.g. \"reception PC - Comune di X\"");
  auto* ttl = fs.Duration("ttl", 24h, "token lifetime");
  fs.parseOrExit(args);

  // A running server keeps its own copy of the store and would overwrite
  // a token written here behind its back.
  if (auto r = base::makeDirs(*data, 0700); !r) base::fatalf("open store: {}", r.error());
  auto lock = base::lockFile(base::joinPath(*data, kServerLockFile), false);
  if (!lock && lock.error().is(base::ErrorKind::Exist))
    base::fatalf("open store: a server is running on {}: mint the token through its API (POST /api/v1/tokens)", *data);
  if (!lock) base::fatalf("open store: {}", lock.error());
  auto st = store::Store::Open(base::joinPath(*data, "state.json"));
  if (!st) base::fatalf("open store: {}", st.error());
  auto tok = (*st)->CreateToken(*label, std::min(*ttl, kMaxTokenLifetime));
  if (!tok) base::fatalf("mint token: {}", tok.error());

  print(fmt::format("Enrollment token (single-use, expires {} UTC):\n\n  {}\n\n",
                    base::formatRFC3339UTC(tok->expires_at), tok->token));
  print("Enroll an agent with:\n");
  print(fmt::format("  velmora-agent -server https://<host>:8443 -token {} -pin <server-fingerprint>\n", tok->token));
}

void cmdUser(const std::vector<std::string>& args) {
  if (args.empty()) base::fatal("usage: velmora-server user add|list|rm ...");
  base::FlagSet fs("user");
  auto* data = fs.String("data", "./data", "data directory");
  auto* name = fs.String("name", "", "operator username");
  auto* password = fs.String("password", "", "operator password (add only, min 8 chars)");
  auto* role = fs.String("role", "operator", "role: viewer|operator|admin (add only)");
  fs.parseOrExit(std::vector<std::string>(args.begin() + 1, args.end()));

  // Changes read, modify and write the file back: one command at a time. A
  // running server picks the new file up at the next login.
  const std::string& action = args[0];
  base::FileLock lock;
  if (action == "add" || action == "rm") {
    if (auto r = base::makeDirs(*data, 0700); !r) base::fatalf("open accounts: {}", r.error());
    auto l = base::lockFile(base::joinPath(*data, kAccountsLockFile), true);
    if (!l) base::fatalf("open accounts: {}", l.error());
    lock = std::move(*l);
  }
  auto users = auth::Store::Open(base::joinPath(*data, "operators.json"));
  if (!users) base::fatalf("open accounts: {}", users.error());

  if (action == "add") {
    // A password on the command line is visible to every local user in the
    // process list, so without -password it is read from standard input.
    std::string pw = fs.isSet("password") ? *password : base::readPassword();
    if (auto r = (*users)->Add(*name, pw, *role); !r) base::fatalf("user add: {}", r.error());
    print(fmt::format("Operatore {} creato con ruolo {}.\n", base::quote(*name), *role));
  } else if (action == "list") {
    auto list = (*users)->List();
    if (list.empty()) print("  (nessun operatore: usa il token admin o crea un utente)\n");
    for (const auto& u : list) print(fmt::format("  {} {}\n", padRight(u.name, 20), u.role));
  } else if (action == "rm") {
    if (auto r = (*users)->Remove(*name); !r) base::fatalf("user rm: {}", r.error());
    print(fmt::format("Operatore {} rimosso.\n", base::quote(*name)));
  } else {
    base::fatalf("sottocomando user sconosciuto: {} (add|list|rm)", base::quote(action));
  }
}

}  // namespace server
