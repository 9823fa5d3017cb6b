/*
 * Implements Hub's two maps under one mutex: agents by device ID and relay sessions by session ID.
 * Each call holds the lock only for its own lookup or change. Lookups return a shared pointer or
 * an optional copy, so callers write through them after the lock is released.
 */
#include "server/hub.hpp"

namespace server {

void Hub::addAgent(const std::string& deviceID, WriterPtr w) {
  std::lock_guard lk(mu_);
  agents_[deviceID] = std::move(w);
}

void Hub::removeAgent(const std::string& deviceID, const WriterPtr& w) {
  std::lock_guard lk(mu_);
  auto it = agents_.find(deviceID);
  // Comparing writers keeps a closing older connection from removing a newer one.
  if (it != agents_.end() && it->second == w) agents_.erase(it);
}

WriterPtr Hub::agent(const std::string& deviceID) const {
  std::lock_guard lk(mu_);
  auto it = agents_.find(deviceID);
  return it == agents_.end() ? nullptr : it->second;
}

std::size_t Hub::agentCount() const {
  std::lock_guard lk(mu_);
  return agents_.size();
}

bool Hub::addSession(const std::string& sessionID, std::string deviceID, WriterPtr op, std::string closeType) {
  if (sessionID.empty()) return false;
  std::lock_guard lk(mu_);
  // try_emplace leaves an existing session untouched and reports false.
  return sessions_.try_emplace(sessionID, relaySession{std::move(deviceID), std::move(op), std::move(closeType)})
      .second;
}

std::optional<relaySession> Hub::session(const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void Hub::removeSession(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  sessions_.erase(sessionID);
}

std::size_t Hub::sessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace server
