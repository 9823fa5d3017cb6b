// The `server` role: serve, token and user.
#pragma once

#include <string>
#include <vector>

namespace server {

void Main(std::vector<std::string> args);
void cmdServe(const std::vector<std::string>& args);
void cmdToken(const std::vector<std::string>& args);
void cmdUser(const std::vector<std::string>& args);

}  // namespace server
