// The agent: enrolls on first use, then keeps one control session to the
// server alive and serves what operators ask for through it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace agent {

namespace asio = boost::asio;

inline constexpr auto kDefaultRenewBefore = std::chrono::hours(24 * 30);

// The agent's configuration; its JSON form is also the service configuration file.
struct Config {
  std::string ServerURL;
  std::string Token;
  std::string Pin;
  std::string Control;
  std::string StateDir;
  std::string Consent;
  bool Insecure = false;
  std::chrono::seconds RenewBefore = std::chrono::duration_cast<std::chrono::seconds>(kDefaultRenewBefore);
  std::function<void()> OnEnrolled;
  std::function<void(const std::string& code)> OnConnect;
  std::function<void()> OnDisconnect;
  std::function<void(const base::Error&)> OnError;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("server", &Config::ServerURL),
                      base::jsonField("token", &Config::Token, base::omitEmpty),
                      base::jsonField("pin", &Config::Pin, base::omitEmpty),
                      base::jsonField("control", &Config::Control, base::omitEmpty),
                      base::jsonField("state", &Config::StateDir),
                      base::jsonField("consent", &Config::Consent, base::omitEmpty)};
  }
};

// Closed once, from any thread; every waiter wakes. Never written otherwise.
class StopSignal {
 public:
  explicit StopSignal(asio::any_io_executor ex);
  void close();
  bool closed() const { return closed_.load(); }
  // Completes when the signal is closed.
  asio::awaitable<void> wait();

 private:
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<asio::steady_timer> timer_;
};

// The agent role.
void Main(std::vector<std::string> args);

// Enrolls when needed and keeps a control session until stop is closed (a
// null stop never closes). Errors only for failures before the loop starts.
asio::awaitable<base::Result<>> Run(std::shared_ptr<StopSignal> stop, Config cfg);

std::string deriveControlAddr(const std::string& serverURL);
std::string hostnameOr(const std::string& fallback);
void printBanner(const std::string& deviceID, const std::string& controlAddr);
// The box itself, for printBanner and its tests.
std::string bannerText(const std::string& deviceID, const std::string& controlAddr);

// The reconnect delay after a session, given the previous delay.
struct Backoff {
  std::chrono::seconds delay{1};
  // Called after each session: resets after a clean end or a long session.
  std::chrono::seconds next(bool cleanEnd, std::chrono::steady_clock::duration lasted);
};

// Values Run sets for the rest of the agent before any session starts.
std::string consentMode();
std::string unattendedPath();
void setSessionValues(std::string consent, std::string unattended);

// Enrollment over HTTPS with a single-use token.
asio::awaitable<base::Result<>> enroll(std::string stateDir, std::string serverURL, std::string token,
                                       std::string pin, bool insecure);

// One control session; success only when the server said goodbye or a
// renewed identity was stored.
asio::awaitable<base::Result<>> runControl(std::string stateDir, std::string controlAddr, std::string deviceID,
                                           std::chrono::seconds renewBefore, std::shared_ptr<StopSignal> stop,
                                           std::function<void(const std::string&)> onConnect);

}  // namespace agent
