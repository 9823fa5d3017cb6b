// Values fixed when the executable is built (see the CMake options
// VELMORA_DEFAULT_SERVER_URL and VELMORA_DEFAULT_SERVER_PIN).
#pragma once

#include <string_view>

namespace base {

// The server a copy started without arguments talks to; empty when none was built in.
std::string_view defaultServerURL();
// The SHA-256 fingerprint of that server's certificate.
std::string_view defaultServerPin();
// The agent version reported to the server.
inline constexpr std::string_view kAgentVersion = "0.1.0";

// The platform this agent is built for, as reported to the server.
#if defined(_WIN32)
inline constexpr std::string_view kAgentOS = "windows";
#else
inline constexpr std::string_view kAgentOS = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kAgentArch = "arm64";
#else
inline constexpr std::string_view kAgentArch = "amd64";
#endif

}  // namespace base
