/*
 * Turns a failed dial into one user-facing sentence by testing its details in a fixed order: TLS
 * interception first, then a failed name lookup, then a dial whose attempts all failed at network
 * level, and otherwise a generic sentence.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/url.hpp"
#include "netpath/netpath.hpp"

namespace netpath {

namespace {

// The host of "host:port", or the whole text when it has no port.
std::string hostOf(const std::string& addr) {
  auto hp = base::splitHostPort(addr);
  return hp ? hp->host : addr;
}

}  // namespace

// Vacuously true for an empty list, so Explain checks for attempts before calling this.
bool allNetwork(const std::vector<Attempt>& attempts) {
  using K = base::ErrorKind;
  for (const auto& a : attempts) {
    const auto& e = a.Err;
    if (!(e.is(K::Network) || e.is(K::Timeout) || e.is(K::NameResolution) || e.is(K::Canceled))) return false;
  }
  return true;
}

std::string ports(const std::vector<Attempt>& attempts) {
  // A set drops duplicate ports and sorts them as text. Attempts on "h:8444" and "h:443" give "443
  // e 8444"; addresses that do not split are skipped.
  std::set<std::string> seen;
  for (const auto& a : attempts) {
    auto hp = base::splitHostPort(a.Addr);
    if (hp) seen.insert(hp->port);
  }
  std::string out;
  for (const auto& p : seen) {
    if (!out.empty()) out += " e ";
    out += p;
  }
  return out;
}

std::string Explain(const base::Error* err) {
  if (!err) return {};
  // Interception is tested first, so it wins when one error carries several details.
  if (auto* ie = err->detail<InterceptedError>())
    return fmt::format(
        "La connessione a Velmora è intercettata (certificato emesso da «{}»): chiedere all'IT di escludere {} "
        "dall'ispezione TLS.",
        ie->Issuer, hostOf(ie->Addr));
  if (auto* le = err->detail<LookupError>())
    return fmt::format("Il nome {} non viene risolto: controllare la connessione a Internet o il DNS della rete.",
                       le->Name);
  // A dial error with any attempt failing for a non-network reason, such as a certificate problem,
  // falls through to the generic sentence.
  if (auto* de = err->detail<Error>(); de && !de->Attempts.empty() && allNetwork(de->Attempts))
    return fmt::format("La rete blocca le connessioni verso {} (porte {}): chiedere all'IT di autorizzarle in uscita.",
                       de->Host, ports(de->Attempts));
  return "Server non raggiungibile.";
}

}  // namespace netpath
