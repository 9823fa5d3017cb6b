// The server's registry of enrolled devices and single-use enrollment tokens,
// held in memory and in one JSON file ("state.json").
//
// Token and enrollment changes return only once they are on disk; concurrent
// changes share one write. Online marks, which arrive with every heartbeat of
// every agent, are only kept in memory and reach the disk with the next write,
// at the latest about a second later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace store {

struct EnrollToken {
  std::string token;  // 48 lower-case hex characters
  std::string label;
  base::TimePoint created_at{};
  base::TimePoint expires_at{};
  std::optional<base::TimePoint> used_at;  // present exactly when used
  std::string used_by;                     // the device created with it

  bool Used() const { return used_at.has_value(); }
  // Used exactly at the expiry instant still counts as in time.
  bool Expired(base::TimePoint now) const { return now > expires_at; }

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("token", &EnrollToken::token),
                      base::jsonField("label", &EnrollToken::label),
                      base::jsonField("created_at", &EnrollToken::created_at),
                      base::jsonField("expires_at", &EnrollToken::expires_at),
                      base::jsonField("used_at", &EnrollToken::used_at, base::omitEmpty),
                      base::jsonField("used_by", &EnrollToken::used_by, base::omitEmpty)};
  }
  friend bool operator==(const EnrollToken&, const EnrollToken&) = default;
};

struct Device {
  std::string id;    // 16 lower-case hex characters, the certificate's Common Name
  std::string code;  // 12 decimal digits, unique among devices
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_ver;
  base::TimePoint enrolled_at{};
  base::TimePoint last_seen{};
  bool online = false;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("id", &Device::id),
                      base::jsonField("code", &Device::code),
                      base::jsonField("hostname", &Device::hostname),
                      base::jsonField("os", &Device::os),
                      base::jsonField("arch", &Device::arch),
                      base::jsonField("agent_ver", &Device::agent_ver),
                      base::jsonField("enrolled_at", &Device::enrolled_at),
                      base::jsonField("last_seen", &Device::last_seen),
                      base::jsonField("online", &Device::online)};
  }
  friend bool operator==(const Device&, const Device&) = default;
};

// What an agent tells about itself at enrollment; kept as given forever.
struct DeviceDetails {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_ver;
};

// The file's content: tokens by their text, devices by their ID.
struct StoreData {
  std::map<std::string, EnrollToken> tokens;
  std::map<std::string, Device> devices;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("tokens", &StoreData::tokens),
                      base::jsonField("devices", &StoreData::devices)};
  }
};

// Keeps only the ASCII digits, so "123 456-789 012" becomes "123456789012".
std::string NormalizeCode(std::string_view text);

inline constexpr std::uint64_t kCodeSpace = 1'000'000'000'000;  // 12 digits
// A uniform draw below kCodeSpace from the cryptographic random source.
base::Result<std::uint64_t> randomCodeNumber();
// n as a call code: 12 digits, leading zeros kept.
std::string formatCode(std::uint64_t n);

struct Options {
  // Current time; the system clock when empty.
  std::function<base::TimePoint()> now;
  // n random bytes as 2n hex characters (IDs, tokens); pki::RandToken when empty.
  std::function<base::Result<std::string>(std::size_t)> randHex;
  // Numbers for call codes; randomCodeNumber when empty.
  std::function<base::Result<std::uint64_t>()> drawCode;
  // How long an online mark may stay in memory only.
  std::chrono::milliseconds flushDelay{1000};
};

class Store {
 public:
  // A missing file is an empty store (no file is created); a zero-byte file
  // too. Devices without a code get one, and only then is the file rewritten.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, Options opts = {});
  // Writes what is still only in memory.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Durable: each returns once a write holding its change is on disk. When
  // that write fails (a full disk), the error is returned and the change is
  // undone: the token is not minted, or stays unused and creates no device.
  base::Result<EnrollToken> CreateToken(std::string_view label, std::chrono::nanoseconds lifetime);
  base::Result<store::Device> ConsumeToken(std::string_view token, const DeviceDetails& details);
  base::Result<store::Device> Register(const DeviceDetails& details);

  // Sets last_seen and online; written later (see Options::flushDelay).
  // Unknown IDs are ignored.
  void MarkSeen(std::string_view id, bool online);

  std::optional<store::Device> Device(std::string_view id) const;
  // code must already be normalised; matched exactly.
  std::optional<store::Device> DeviceByCode(std::string_view code) const;
  std::vector<store::Device> ListDevices() const;
  std::vector<EnrollToken> ListTokens() const;

  const std::string& path() const { return path_; }
  // File writes attempted so far.
  std::uint64_t writes() const { return writes_.load(); }

 private:
  Store(std::string path, Options opts);

  base::Result<store::Device> addDeviceLocked(base::TimePoint now, const DeviceDetails& details);
  // Undoes addDeviceLocked after a failed write.
  void dropDeviceLocked(const store::Device& d);
  base::Result<std::string> newCodeLocked();
  // Marks one more change made in memory; returns its sequence number.
  std::uint64_t changedLocked();
  // Returns once change `target` is on disk, writing it if no write is under
  // way, or with the error of a write that held it.
  base::Result<void> commitLocked(std::unique_lock<std::mutex>& lk, std::uint64_t target);
  // Each record's member text ("key": {...}) as it stands in the file.
  using Texts = std::vector<std::shared_ptr<const std::string>>;
  struct Snapshot {
    Texts tokens, devices;
    std::size_t size = 0;
  };
  // The records' texts, re-encoding only those changed since the previous
  // call; the file is assembled from them without the lock.
  Snapshot snapshotLocked();
  static std::string assemble(const Snapshot& snap);
  base::Result<void> writeText(const std::string& text) const;
  void flushLoop();

  const std::string path_;
  const Options opts_;

  mutable std::mutex mu_;
  StoreData data_;
  std::unordered_map<std::string, std::string> byCode_;  // code -> device ID

  // Each record's text as it stands in the file, kept between writes so a
  // write with ten thousand devices re-encodes only what changed.
  std::map<std::string, std::shared_ptr<const std::string>> tokenText_, deviceText_;
  std::set<std::string> dirtyTokens_, dirtyDevices_;

  // Changes are numbered; a write covers every change up to the number it
  // snapshotted. Only one write runs at a time, so covered numbers only grow.
  std::uint64_t changes_ = 0;
  std::uint64_t durable_ = 0;
  bool writing_ = false;
  std::uint64_t failures_ = 0;     // failed writes so far
  std::uint64_t failedUpTo_ = 0;   // changes covered by the latest failed write
  base::Error lastError_;
  std::condition_variable written_;  // a write finished

  bool stop_ = false;
  bool flusherIdle_ = false;
  std::condition_variable wakeFlusher_;
  std::thread flusher_;

  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace store
