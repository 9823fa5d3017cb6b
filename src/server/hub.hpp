// Connected agents and open relay sessions. Every operation holds the lock
// for a map operation only; nothing is written while it is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proto/framing.hpp"

namespace server {

using Writer = proto::LineWriter<proto::TlsStream>;
using WriterPtr = std::shared_ptr<Writer>;

struct relaySession {
  std::string deviceID;
  WriterPtr op;           // the operator connection that opened it
  std::string closeType;  // sent to the agent when the operator goes away; may be empty
};

class Hub {
 public:
  // Replaces any earlier connection of the device.
  void addAgent(const std::string& deviceID, WriterPtr w);
  // Only if the entry still holds this very writer.
  void removeAgent(const std::string& deviceID, const WriterPtr& w);
  WriterPtr agent(const std::string& deviceID) const;
  std::size_t agentCount() const;

  // Refused when the ID is empty or already open.
  bool addSession(const std::string& sessionID, std::string deviceID, WriterPtr op, std::string closeType);
  std::optional<relaySession> session(const std::string& sessionID) const;
  void removeSession(const std::string& sessionID);
  std::size_t sessionCount() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, WriterPtr> agents_;
  std::unordered_map<std::string, relaySession> sessions_;
};

}  // namespace server
