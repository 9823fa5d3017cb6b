/*
 * Builds the certificate-pinning check: the expected fingerprint and the leaf's SHA-256
 * fingerprint are both reduced to a canonical form and compared.
 */
#include <cstdint>
#include <span>

#include "netpath/netpath.hpp"
#include "pki/pki.hpp"

namespace netpath {

namespace {

std::string normalize(std::string_view fp) {
  std::string out;
  for (char c : fp) {
    // Colons and ASCII whitespace are dropped, and lower-case letters are upper-cased, so "ab:cd"
    // and "AB CD" both become "ABCD".
    if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace

CertCheck PinVerifier(std::string_view fingerprint) {
  // The expected value is normalized once and captured, not on every handshake.
  return [want = normalize(fingerprint)](const std::vector<std::string>& rawCerts) -> base::Result<void> {
    if (rawCerts.empty()) return base::fail(base::Error("il server non ha presentato un certificato"));
    const std::string& leaf = rawCerts.front();
    auto der = std::span(reinterpret_cast<const std::uint8_t*>(leaf.data()), leaf.size());
    if (normalize(pki::FingerprintDER(der)) == want) return {};
    // A mismatch reports interception with no address, only the issuer read from the presented
    // leaf.
    return base::fail(interceptedError("", issuerDescription(leaf)));
  };
}

}  // namespace netpath
