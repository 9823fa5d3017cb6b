#include "store/store.hpp"

#include <openssl/rand.h>

#include <exception>

#include <fmt/format.h>

#include "base/files.hpp"
#include "pki/pki.hpp"

namespace store {

std::string NormalizeCode(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

base::Result<std::uint64_t> randomCodeNumber() {
  // 40 random bits cover 10^12 with the fewest draws; values past the range
  // are drawn again rather than folded back, which would favour low codes.
  static_assert(kCodeSpace <= (std::uint64_t{1} << 40));
  for (;;) {
    unsigned char b[5];
    if (RAND_bytes(b, sizeof b) != 1) return base::fail(pki::opensslError("rand"));
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    if (v < kCodeSpace) return v;
  }
}

std::string formatCode(std::uint64_t n) { return fmt::format("{:012d}", n); }

Store::Store(std::string path, Options opts) : path_(std::move(path)), opts_([&] {
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  if (!opts.randHex) opts.randHex = [](std::size_t n) { return pki::RandToken(n); };
  if (!opts.drawCode) opts.drawCode = [] { return randomCodeNumber(); };
  return std::move(opts);
}()) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options opts) try {
  std::unique_ptr<Store> s(new Store(path, std::move(opts)));
  auto text = base::readFile(path);
  if (!text && !text.error().is(base::ErrorKind::NotExist)) return base::fail(text.error());
  if (text && !text->empty()) {
    if (auto r = base::decodeJsonInto(*text, s->data_); !r)
      return base::fail(base::wrapf(r.error(), "parse store {}: {}", path, r.error().message()));
  }

  std::unique_lock lk(s->mu_);
  for (const auto& [text, t] : s->data_.tokens) s->dirtyTokens_.insert(text);
  for (const auto& [id, d] : s->data_.devices) s->dirtyDevices_.insert(id);
  for (const auto& [id, d] : s->data_.devices)
    if (!d.code.empty()) s->byCode_.try_emplace(d.code, id);
  bool assigned = false;
  for (auto& [id, d] : s->data_.devices) {
    if (!d.code.empty()) continue;
    auto code = s->newCodeLocked();
    if (!code) return base::fail(code.error());
    d.code = *code;
    s->byCode_.emplace(d.code, id);
    assigned = true;
  }
  if (assigned) {
    if (auto r = s->commitLocked(lk, s->changedLocked()); !r) return base::fail(r.error());
  }
  lk.unlock();

  s->flusher_ = std::thread([p = s.get()] { p->flushLoop(); });
  return s;
} catch (const std::exception& e) {
  return base::fail(base::errorf("open store {}: {}", path, e.what()));
}

Store::~Store() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wakeFlusher_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

// ------------------------------------------------------------ changes

base::Result<EnrollToken> Store::CreateToken(std::string_view label,
                                             std::chrono::nanoseconds lifetime) {
  auto text = opts_.randHex(24);
  if (!text) return base::fail(text.error());
  EnrollToken t;
  t.token = std::move(*text);
  t.label = std::string(label);
  t.created_at = opts_.now();
  t.expires_at = t.created_at + std::chrono::duration_cast<base::TimePoint::duration>(lifetime);

  std::unique_lock lk(mu_);
  data_.tokens.insert_or_assign(t.token, t);
  dirtyTokens_.insert(t.token);
  if (auto r = commitLocked(lk, changedLocked()); !r) {
    // The caller was told it failed: a token nobody received must not work.
    data_.tokens.erase(t.token);
    dirtyTokens_.insert(t.token);
    changedLocked();
    return base::fail(r.error());
  }
  return t;
}

base::Result<Device> Store::ConsumeToken(std::string_view token, const DeviceDetails& details) {
  std::unique_lock lk(mu_);
  auto it = data_.tokens.find(std::string(token));
  if (it == data_.tokens.end()) return base::failf("unknown enrollment token");
  if (it->second.Used()) return base::failf("enrollment token already used");
  base::TimePoint now = opts_.now();
  if (it->second.Expired(now)) return base::failf("enrollment token expired");

  auto dev = addDeviceLocked(now, details);
  if (!dev) return dev;
  it->second.used_at = now;
  it->second.used_by = dev->id;
  dirtyTokens_.insert(it->first);
  if (auto r = commitLocked(lk, changedLocked()); !r) {
    // The agent got no certificate: its token stays usable for a retry, and
    // no device is left that nobody holds.
    it->second.used_at.reset();
    it->second.used_by.clear();
    dirtyTokens_.insert(it->first);
    dropDeviceLocked(*dev);
    return base::fail(r.error());
  }
  return dev;
}

base::Result<Device> Store::Register(const DeviceDetails& details) {
  std::unique_lock lk(mu_);
  auto dev = addDeviceLocked(opts_.now(), details);
  if (!dev) return dev;
  if (auto r = commitLocked(lk, changedLocked()); !r) {
    dropDeviceLocked(*dev);
    return base::fail(r.error());
  }
  return dev;
}

void Store::MarkSeen(std::string_view id, bool online) {
  std::lock_guard lk(mu_);
  auto it = data_.devices.find(std::string(id));
  if (it == data_.devices.end()) return;
  it->second.last_seen = opts_.now();
  it->second.online = online;
  dirtyDevices_.insert(it->first);
  changedLocked();
}

base::Result<Device> Store::addDeviceLocked(base::TimePoint now, const DeviceDetails& details) {
  auto id = opts_.randHex(8);
  if (!id) return base::fail(id.error());
  auto code = newCodeLocked();
  if (!code) return base::fail(code.error());
  store::Device d{.id = std::move(*id),
                  .code = std::move(*code),
                  .hostname = details.hostname,
                  .os = details.os,
                  .arch = details.arch,
                  .agent_ver = details.agent_ver,
                  .enrolled_at = now,
                  .last_seen = now,
                  .online = false};
  byCode_.insert_or_assign(d.code, d.id);
  dirtyDevices_.insert(d.id);
  data_.devices.insert_or_assign(d.id, d);
  return d;
}

void Store::dropDeviceLocked(const store::Device& d) {
  data_.devices.erase(d.id);
  dirtyDevices_.insert(d.id);
  byCode_.erase(d.code);
  // A write that raced with the failed one may have stored the device.
  changedLocked();
}

base::Result<std::string> Store::newCodeLocked() {
  for (;;) {
    auto n = opts_.drawCode();
    if (!n) return base::fail(n.error());
    std::string code = formatCode(*n);
    if (!byCode_.contains(code)) return code;
  }
}

// ------------------------------------------------------------ reads

std::optional<Device> Store::Device(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = data_.devices.find(std::string(id));
  if (it == data_.devices.end()) return std::nullopt;
  return it->second;
}

std::optional<Device> Store::DeviceByCode(std::string_view code) const {
  std::lock_guard lk(mu_);
  auto c = byCode_.find(std::string(code));
  if (c == byCode_.end()) return std::nullopt;
  auto it = data_.devices.find(c->second);
  if (it == data_.devices.end()) return std::nullopt;
  return it->second;
}

std::vector<Device> Store::ListDevices() const {
  std::lock_guard lk(mu_);
  std::vector<store::Device> out;
  out.reserve(data_.devices.size());
  for (const auto& [id, d] : data_.devices) out.push_back(d);
  return out;
}

std::vector<EnrollToken> Store::ListTokens() const {
  std::lock_guard lk(mu_);
  std::vector<EnrollToken> out;
  out.reserve(data_.tokens.size());
  for (const auto& [text, t] : data_.tokens) out.push_back(t);
  return out;
}

// ------------------------------------------------------------ writing

std::uint64_t Store::changedLocked() {
  ++changes_;
  // Only the first change after a quiet spell needs to start the flusher's clock.
  if (flusherIdle_) {
    flusherIdle_ = false;
    wakeFlusher_.notify_one();
  }
  return changes_;
}

base::Result<void> Store::commitLocked(std::unique_lock<std::mutex>& lk, std::uint64_t target) {
  const std::uint64_t failuresBefore = failures_;
  for (;;) {
    if (durable_ >= target) return {};
    // Writes are serial and snapshot the latest state, so a failure covering
    // target after we started waiting means the write that held it failed.
    if (failures_ != failuresBefore && failedUpTo_ >= target) return base::fail(lastError_);
    if (writing_) {
      written_.wait(lk);
      continue;
    }

    writing_ = true;
    const std::uint64_t covered = changes_;
    base::Result<void> r;
    try {
      // Assemble under the lock, write without it, so readers and online
      // marks never wait for the disk.
      Snapshot snap = snapshotLocked();
      lk.unlock();
      r = writeText(assemble(snap));
    } catch (const std::exception& e) {
      r = base::fail(base::errorf("write store {}: {}", path_, e.what()));
    }
    if (!lk.owns_lock()) lk.lock();
    writing_ = false;
    writes_.fetch_add(1);
    if (r) {
      durable_ = covered;
    } else {
      ++failures_;
      failedUpTo_ = covered;
      lastError_ = r.error();
    }
    written_.notify_all();
  }
}

namespace {

// A record as a member of its section, laid out two levels down in the
// indented file.
template <class Record>
std::shared_ptr<const std::string> memberText(const std::string& key, const Record& rec) {
  std::string flat = base::encodeJsonIndented(rec);
  std::string out;
  out.reserve(key.size() + flat.size() + flat.size() / 4 + 8);
  base::appendJsonString(out, key);
  out += ": ";
  for (char c : flat) {
    out += c;
    if (c == '\n') out += "    ";  // strings never hold a raw line break
  }
  return std::make_shared<const std::string>(std::move(out));
}

template <class Map>
void refresh(std::set<std::string>& dirty, const Map& records,
             std::map<std::string, std::shared_ptr<const std::string>>& texts) {
  for (const auto& key : dirty) {
    auto it = records.find(key);
    if (it == records.end())
      texts.erase(key);
    else
      texts.insert_or_assign(key, memberText(key, it->second));
  }
  dirty.clear();
}

std::vector<std::shared_ptr<const std::string>> collect(const std::map<std::string, std::shared_ptr<const std::string>>& texts, std::size_t& size) {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(texts.size());
  for (const auto& [key, text] : texts) {
    size += text->size() + 6;
    out.push_back(text);
  }
  return out;
}

void appendSection(std::string& out, const std::vector<std::shared_ptr<const std::string>>& texts) {
  if (texts.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& text : texts) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += *text;
  }
  out += "\n  }";
}

}  // namespace

Store::Snapshot Store::snapshotLocked() {
  refresh(dirtyTokens_, data_.tokens, tokenText_);
  refresh(dirtyDevices_, data_.devices, deviceText_);
  Snapshot snap;
  snap.tokens = collect(tokenText_, snap.size);
  snap.devices = collect(deviceText_, snap.size);
  return snap;
}

std::string Store::assemble(const Snapshot& snap) {
  std::string out;
  out.reserve(snap.size + 64);
  out += "{\n  \"tokens\": ";
  appendSection(out, snap.tokens);
  out += ",\n  \"devices\": ";
  appendSection(out, snap.devices);
  out += "\n}";
  return out;
}

base::Result<void> Store::writeText(const std::string& text) const {
  if (auto r = base::makeDirs(base::dirOf(path_), 0700); !r) return r;
  return base::writeFileAtomic(path_, text, 0600);
}

void Store::flushLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    flusherIdle_ = true;
    wakeFlusher_.wait(lk, [&] { return stop_ || changes_ > durable_; });
    flusherIdle_ = false;
    if (!stop_) wakeFlusher_.wait_for(lk, opts_.flushDelay, [&] { return stop_; });
    // A durable change may have written everything meanwhile. A failed write
    // is tried again after the next delay.
    if (changes_ > durable_) (void)commitLocked(lk, changes_);
    if (stop_) return;
  }
}

}  // namespace store
