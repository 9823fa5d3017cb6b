// Message type strings: dotted lower case, compared exactly.
#pragma once

#include <string_view>

namespace proto {

// Control channel, ended at the server.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kHelloAck = "hello.ack";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kBye = "bye";
inline constexpr std::string_view kCertRenew = "cert.renew";
inline constexpr std::string_view kCertRenewed = "cert.renewed";
inline constexpr std::string_view kError = "error";

// Operator channel, ended at the server.
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kAuthAck = "auth.ack";

// Relay sessions.
inline constexpr std::string_view kShellOpen = "shell.open";
inline constexpr std::string_view kShellOpened = "shell.opened";
inline constexpr std::string_view kShellStdin = "shell.stdin";
inline constexpr std::string_view kShellData = "shell.data";
inline constexpr std::string_view kShellExit = "shell.exit";
inline constexpr std::string_view kShellClose = "shell.close";

inline constexpr std::string_view kFilePutOpen = "file.put.open";
inline constexpr std::string_view kFilePutReady = "file.put.ready";
inline constexpr std::string_view kFilePutData = "file.put.data";
inline constexpr std::string_view kFilePutDone = "file.put.done";
inline constexpr std::string_view kFilePutOK = "file.put.ok";

inline constexpr std::string_view kFileGetOpen = "file.get.open";
inline constexpr std::string_view kFileGetMeta = "file.get.meta";
inline constexpr std::string_view kFileGetData = "file.get.data";
inline constexpr std::string_view kFileGetDone = "file.get.done";
// Flow control of a download, for agents that announced a window.
inline constexpr std::string_view kFileGetAck = "file.get.ack";

inline constexpr std::string_view kScreenOpen = "screen.open";
inline constexpr std::string_view kScreenMeta = "screen.meta";
inline constexpr std::string_view kScreenFrame = "screen.frame";
inline constexpr std::string_view kScreenAck = "screen.ack";
inline constexpr std::string_view kScreenInput = "screen.input";
inline constexpr std::string_view kScreenOptions = "screen.options";
inline constexpr std::string_view kScreenClose = "screen.close";

inline constexpr std::string_view kInvGet = "inv.get";
inline constexpr std::string_view kInvData = "inv.data";

// Requests from an operator that open a relay session.
bool IsOperatorOpen(std::string_view type);
// Operator messages that end a relay session.
bool IsOperatorTerminal(std::string_view type);
// Agent messages that end a relay session.
bool IsAgentTerminal(std::string_view type);

}  // namespace proto
