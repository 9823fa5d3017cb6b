// The `server` role: serve, token and user.
#pragma once

#include <string>
#include <vector>

namespace server {

// Held by a running server for its whole life: the `token` command refuses
// to write the store under it (the server would overwrite its token), and a
// second server on the same directory refuses to start.
inline constexpr const char* kServerLockFile = "server.lock";
// Serialises `user add` and `user rm` (read, change, write back).
inline constexpr const char* kAccountsLockFile = "operators.lock";

void Main(std::vector<std::string> args);
void cmdServe(const std::vector<std::string>& args);
void cmdToken(const std::vector<std::string>& args);
void cmdUser(const std::vector<std::string>& args);

}  // namespace server
