// The agent's identity in its state directory: private key, client
// certificate, trusted CA and device identifier, with the checks and the
// crash-safe replacement used when a renewed certificate arrives.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pki/pki.hpp"

namespace agent {

inline constexpr std::string_view kKeyFile = "agent.key";
inline constexpr std::string_view kCertFile = "agent.crt";
inline constexpr std::string_view kCAFile = "ca.crt";
inline constexpr std::string_view kDeviceIDFile = "device.id";
inline constexpr std::string_view kUnattendedFile = "unattended.json";

// agent.crt, agent.key and ca.crt all exist in dir.
bool enrolled(const std::string& dir);
// device.id without surrounding white space; empty when unreadable.
std::string readDeviceID(const std::string& dir);

// Stores what a first enrollment returned: key (0600), certificate, CA and
// device identifier (0644), in that order. The first write error is returned
// as it is and the files after it are not written.
base::Result<void> writeEnrollment(const std::string& dir, std::string_view keyPEM, std::string_view certPEM,
                                   std::string_view caPEM, std::string_view deviceID);

struct Renewal {
  bool due = false;
  std::chrono::seconds remaining{0};  // until the end of validity; negative once expired
};
// Due when the time left is at most span, or at most half the lifetime for
// certificates that live less than twice span.
Renewal certRenewalDue(X509* cert, std::chrono::seconds span,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Verifies cert now against every certificate of caPEM as a trust anchor, no
// intermediates, any purpose.
base::Result<void> verifyLeafAgainstCA(X509* cert, std::string_view caPEM);

// Replaces the identity with a renewed key and certificate after checking
// that they match and that a trusted CA signed the certificate. The proposed
// CA replaces ca.crt only when it signed the new certificate. The previous
// files are kept as ".bak" copies.
base::Result<void> persistIdentity(const std::string& dir, std::string_view keyPEM, std::string_view certPEM,
                                   std::string_view proposedCAPEM);

// Replaces path through a ".tmp-" file in the same directory that is written,
// given mode and flushed before the rename; the temporary never outlives the
// call.
base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// Copies the key, certificate and CA that can be read to their ".bak" names
// (0600); errors are ignored.
void backupIdentity(const std::string& dir);
// Puts back every ".bak" copy that can be read; an error when there was none.
base::Result<void> restoreIdentity(const std::string& dir);

struct Identity {
  std::string certPEM;
  std::string keyPEM;
  pki::CertPtr leaf;
};
// agent.crt and agent.key, checked to be a key pair.
base::Result<Identity> loadIdentity(const std::string& dir);

}  // namespace agent
