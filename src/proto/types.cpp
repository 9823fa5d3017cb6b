/*
 * Classifies message type strings by exact match: operator requests that open a relay session, and
 * operator or agent messages that end one.
 */
#include "proto/types.hpp"

namespace proto {

bool IsOperatorOpen(std::string_view t) {
  return t == kShellOpen || t == kFilePutOpen || t == kFileGetOpen || t == kScreenOpen ||
         t == kInvGet;
}

bool IsOperatorTerminal(std::string_view t) { return t == kShellClose || t == kScreenClose; }

bool IsAgentTerminal(std::string_view t) {
  return t == kShellExit || t == kFilePutOK || t == kFileGetDone || t == kInvData || t == kError;
}

}  // namespace proto
