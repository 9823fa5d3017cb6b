// How every client reaches the server: the dedicated port, and port 443 with
// the channel's ALPN name when that one is blocked; the server's certificate
// pinned by fingerprint; failures turned into one sentence for the user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "asio/tls_stream.hpp"
#include "base/error.hpp"

namespace netpath {

namespace asio = boost::asio;
using TlsStream = tls::Stream;

inline constexpr std::string_view kALPNEnroll = "http/1.1";
inline constexpr std::string_view kALPNControl = "velmora-control/1";
inline constexpr std::string_view kALPNOperator = "velmora-operator/1";

inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::chrono::seconds kFallbackDelay{2};
inline constexpr std::chrono::hours kPreferenceLifetime{6};

// Checks the raw certificates the server presented (DER, leaf first).
using CertCheck = std::function<base::Result<void>(const std::vector<std::string>& rawCerts)>;

// What the caller prepares for the TLS side of a connection.
struct TlsConfig {
  // Client certificate, trust roots, minimum version (see newClientContext).
  std::shared_ptr<asio::ssl::context> context;
  // Presented and verified; empty means the host of the dialled address.
  std::string serverName;
  // When set, chain verification is off and this is the whole check.
  CertCheck verify;
  // Laboratory use only: no check of the server at all.
  bool insecureSkipVerify = false;
};

// A client context with TLS 1.2 as the minimum and no trust roots.
std::shared_ptr<asio::ssl::context> newClientContext();

// The check that compares the presented leaf with a fingerprint (any case,
// with or without ":" and blanks).
CertCheck PinVerifier(std::string_view fingerprint);

// One failed path of a dial.
struct Attempt {
  std::string Addr;
  base::Error Err;
};

// Details carried by the errors of this package; found with Error::detail<T>().
struct Error : base::ErrorDetail {
  std::string Host;
  std::vector<Attempt> Attempts;
};
struct InterceptedError : base::ErrorDetail {
  std::string Addr;
  std::string Issuer;
};
// The name a failed lookup was for.
struct LookupError : base::ErrorDetail {
  std::string Name;
};
// A certificate the TLS layer could not verify, with its issuer.
struct UnverifiedCertificate : base::ErrorDetail {
  std::string Issuer;
};

base::Error dialError(std::string host, std::vector<Attempt> attempts);
// A failed name resolution of host, carrying LookupError.
base::Error lookupError(const std::string& host, boost::system::error_code ec);
base::Error interceptedError(std::string addr, std::string issuer);

// Plain values only: a default argument with a destructor inside a co_await
// expression is destroyed twice by g++ 12.
struct DialOptions {
  // The port of the second path; tests use an ephemeral one.
  unsigned short fallbackPort = 443;
};

// A TLS connection to address ("host:port") whose handshake is complete, or
// the invalid-address error, or an error carrying Error. Cancelling the
// awaiting operation (for example with operator ||) ends every attempt.
asio::awaitable<base::Result<std::shared_ptr<TlsStream>>> Dial(std::string address, std::string alpn,
                                                               TlsConfig cfg, DialOptions opts = {});

// One attempt on one path, bounded by timeout.
asio::awaitable<base::Result<std::shared_ptr<TlsStream>>> handshake(std::string serverName, std::string addr,
                                                                    std::string alpn, TlsConfig cfg,
                                                                    std::chrono::steady_clock::duration timeout);

// The error an attempt on addr reports for a failed TLS handshake.
base::Error classify(std::string_view addr, base::Error err);

// The issuer of a DER certificate as people read it: "CN, O", "CN", "O" or
// "sconosciuto".
std::string issuerDescription(std::string_view der);

// The process-wide memory of which path worked, keyed "host|alpn".
bool preferFallback(const std::string& key);
void remember(const std::string& key, bool usedFallback);
// For tests: the clock the table reads, and an empty table.
void setPreferenceClock(std::function<std::chrono::system_clock::time_point()> now);
void resetPreferences();

// One plain Italian sentence for a dial failure; empty for none.
std::string Explain(const base::Error* err);
bool allNetwork(const std::vector<Attempt>& attempts);
std::string ports(const std::vector<Attempt>& attempts);

struct DiagnosePorts {
  unsigned short enroll = 8443;
  unsigned short control = 8444;
  unsigned short op = 8445;
  unsigned short fallback = 443;
};

// Probes name resolution and every channel on both paths, writes the report
// to out and returns whether every channel answered on at least one path.
asio::awaitable<bool> Diagnose(std::ostream& out, std::string host, std::string pin, DiagnosePorts ports = {});

// The diagnosi role.
void DiagnoseMain(std::vector<std::string> args);

}  // namespace netpath
