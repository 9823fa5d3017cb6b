// The payload records of the envelope protocol and the enrollment records.
// Keys, order and omit rules are part of the wire format: peers compare
// and forward these texts, so change nothing here lightly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "proto/envelope.hpp"
#include "proto/types.hpp"

namespace proto {

// Description of an agent's machine.
struct DeviceInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_ver;

  // Tuple order gives the key order of the encoded text. No field has an omit rule, so all four
  // keys are always written, also where this record is nested in Hello and EnrollRequest.
  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("hostname", &DeviceInfo::hostname),
                      base::jsonField("os", &DeviceInfo::os),
                      base::jsonField("arch", &DeviceInfo::arch),
                      base::jsonField("agent_ver", &DeviceInfo::agent_ver)};
  }
  // Defaulted equality compares every member in declaration order, nested records and vectors
  // included.
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// First message of an agent after the handshake.
struct Hello {
  // Encoded as a nested object under "info", with DeviceInfo's own keys.
  DeviceInfo info;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("info", &Hello::info)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Reply to hello; heartbeat_sec <= 0 means the default of 20 s.
struct HelloAck {
  std::string device_id;
  std::string server_time_utc;
  std::int64_t heartbeat_sec = 0;
  // code is the only optional key of the reply: left out when empty, while device_id,
  // server_time_utc and heartbeat_sec are always written.
  std::string code;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("device_id", &HelloAck::device_id),
                      base::jsonField("server_time_utc", &HelloAck::server_time_utc),
                      base::jsonField("heartbeat_sec", &HelloAck::heartbeat_sec),
                      base::jsonField("code", &HelloAck::code, base::omitEmpty)};
  }
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// First message on the operator channel.
struct Auth {
  std::string token;
  std::string username;
  std::string password;
  bool guest = false;

  static constexpr auto jsonFields() {
    // Every key here is omitEmpty, so the text carries only what is set: a token alone, or a
    // username and password, with guest appearing only when it is set.
    return std::tuple{base::jsonField("token", &Auth::token, base::omitEmpty),
                      base::jsonField("username", &Auth::username, base::omitEmpty),
                      base::jsonField("password", &Auth::password, base::omitEmpty),
                      base::jsonField("guest", &Auth::guest, base::omitEmpty)};
  }
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct AuthAck {
  // ok has no omit rule, so a refusal is written explicitly rather than as an empty object.
  bool ok = false;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("ok", &AuthAck::ok)};
  }
  friend bool operator==(const AuthAck&, const AuthAck&) = default;
};

// session_id is empty for errors about the whole connection.
struct ErrorMsg {
  std::string session_id;
  std::string message;

  static constexpr auto jsonFields() {
    // With session_id empty the key is left out and the object carries only message, which is
    // always written.
    return std::tuple{base::jsonField("session_id", &ErrorMsg::session_id, base::omitEmpty),
                      base::jsonField("message", &ErrorMsg::message)};
  }
  friend bool operator==(const ErrorMsg&, const ErrorMsg&) = default;
};

struct CertRenew {
  // The PEM text travels inside a JSON string, so its line breaks are escaped and the envelope
  // stays on one line.
  std::string csr_pem;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("csr_pem", &CertRenew::csr_pem)};
  }
  friend bool operator==(const CertRenew&, const CertRenew&) = default;
};

struct CertRenewed {
  std::string cert_pem;
  std::string ca_pem;

  static constexpr auto jsonFields() {
    // Both PEM texts are always written, even when empty.
    return std::tuple{base::jsonField("cert_pem", &CertRenewed::cert_pem),
                      base::jsonField("ca_pem", &CertRenewed::ca_pem)};
  }
  friend bool operator==(const CertRenewed&, const CertRenewed&) = default;
};

// guest is set only by the server, for guest sessions.
struct ShellOpen {
  std::string session_id;
  std::string device_id;
  std::string shell;
  bool elevate = false;
  std::string password;
  bool guest = false;

  static constexpr auto jsonFields() {
    // Only session_id is always written; device_id, shell, elevate, password and guest are each
    // left out when empty.
    return std::tuple{base::jsonField("session_id", &ShellOpen::session_id),
                      base::jsonField("device_id", &ShellOpen::device_id, base::omitEmpty),
                      base::jsonField("shell", &ShellOpen::shell, base::omitEmpty),
                      base::jsonField("elevate", &ShellOpen::elevate, base::omitEmpty),
                      base::jsonField("password", &ShellOpen::password, base::omitEmpty),
                      base::jsonField("guest", &ShellOpen::guest, base::omitEmpty)};
  }
  friend bool operator==(const ShellOpen&, const ShellOpen&) = default;
};

struct ShellOpened {
  std::string session_id;
  std::string shell;
  std::int64_t pid = 0;
  bool elevated = false;

  static constexpr auto jsonFields() {
    // Every key of the reply is written, so a pid of 0 and elevated false still appear in the
    // text.
    return std::tuple{base::jsonField("session_id", &ShellOpened::session_id),
                      base::jsonField("shell", &ShellOpened::shell),
                      base::jsonField("pid", &ShellOpened::pid),
                      base::jsonField("elevated", &ShellOpened::elevated)};
  }
  friend bool operator==(const ShellOpened&, const ShellOpened&) = default;
};

struct ShellStdin {
  std::string session_id;
  std::string data_b64;
  bool eof = false;

  static constexpr auto jsonFields() {
    // eof is left out when false, so an ordinary chunk carries only session_id and data_b64;
    // data_b64 is written even when empty.
    return std::tuple{base::jsonField("session_id", &ShellStdin::session_id),
                      base::jsonField("data_b64", &ShellStdin::data_b64),
                      base::jsonField("eof", &ShellStdin::eof, base::omitEmpty)};
  }
  friend bool operator==(const ShellStdin&, const ShellStdin&) = default;
};

// stream is "stdout" or "stderr".
struct ShellData {
  std::string session_id;
  std::string stream;
  std::string data_b64;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &ShellData::session_id),
                      base::jsonField("stream", &ShellData::stream),
                      base::jsonField("data_b64", &ShellData::data_b64)};
  }
  friend bool operator==(const ShellData&, const ShellData&) = default;
};

struct ShellExit {
  std::string session_id;
  std::int64_t code = 0;
  std::string err;

  static constexpr auto jsonFields() {
    // code is always written, so an exit code of 0 appears in the text; err only when non-empty.
    return std::tuple{base::jsonField("session_id", &ShellExit::session_id),
                      base::jsonField("code", &ShellExit::code),
                      base::jsonField("err", &ShellExit::err, base::omitEmpty)};
  }
  friend bool operator==(const ShellExit&, const ShellExit&) = default;
};

struct ShellClose {
  std::string session_id;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &ShellClose::session_id)};
  }
  friend bool operator==(const ShellClose&, const ShellClose&) = default;
};

struct FilePutOpen {
  std::string session_id;
  std::string device_id;
  std::string path;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::string password;
  bool guest = false;

  static constexpr auto jsonFields() {
    // mode is an unsigned 32-bit value and size a signed 64-bit one; both, with path and
    // session_id, are always written, and the remaining three are left out when empty.
    return std::tuple{base::jsonField("session_id", &FilePutOpen::session_id),
                      base::jsonField("device_id", &FilePutOpen::device_id, base::omitEmpty),
                      base::jsonField("path", &FilePutOpen::path),
                      base::jsonField("mode", &FilePutOpen::mode),
                      base::jsonField("size", &FilePutOpen::size),
                      base::jsonField("password", &FilePutOpen::password, base::omitEmpty),
                      base::jsonField("guest", &FilePutOpen::guest, base::omitEmpty)};
  }
  friend bool operator==(const FilePutOpen&, const FilePutOpen&) = default;
};

struct FilePutReady {
  std::string session_id;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FilePutReady::session_id)};
  }
  friend bool operator==(const FilePutReady&, const FilePutReady&) = default;
};

// One chunk of at most 64 KiB before encoding.
struct FilePutData {
  std::string session_id;
  std::string data_b64;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FilePutData::session_id),
                      base::jsonField("data_b64", &FilePutData::data_b64)};
  }
  friend bool operator==(const FilePutData&, const FilePutData&) = default;
};

struct FilePutDone {
  std::string session_id;
  std::string sha256;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FilePutDone::session_id),
                      base::jsonField("sha256", &FilePutDone::sha256)};
  }
  friend bool operator==(const FilePutDone&, const FilePutDone&) = default;
};

struct FilePutOK {
  std::string session_id;
  std::int64_t bytes = 0;
  std::string sha256;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FilePutOK::session_id),
                      base::jsonField("bytes", &FilePutOK::bytes),
                      base::jsonField("sha256", &FilePutOK::sha256)};
  }
  friend bool operator==(const FilePutOK&, const FilePutOK&) = default;
};

struct FileGetOpen {
  std::string session_id;
  std::string device_id;
  std::string path;
  std::string password;
  bool guest = false;
  // Chunks the agent may send ahead of the operator's "file.get.ack";
  // 0 (and agents that do not know it) means no flow control.
  std::int64_t window = 0;

  static constexpr auto jsonFields() {
    // window is omitEmpty, so a window of 0 is left out and a request without flow control carries
    // no window key.
    return std::tuple{base::jsonField("session_id", &FileGetOpen::session_id),
                      base::jsonField("device_id", &FileGetOpen::device_id, base::omitEmpty),
                      base::jsonField("path", &FileGetOpen::path),
                      base::jsonField("password", &FileGetOpen::password, base::omitEmpty),
                      base::jsonField("guest", &FileGetOpen::guest, base::omitEmpty),
                      base::jsonField("window", &FileGetOpen::window, base::omitEmpty)};
  }
  friend bool operator==(const FileGetOpen&, const FileGetOpen&) = default;
};

struct FileGetMeta {
  std::string session_id;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  // The window the agent applies: the operator acknowledges only when set.
  std::int64_t window = 0;

  static constexpr auto jsonFields() {
    // size and mode are always written; window, like the request's, is left out when 0.
    return std::tuple{base::jsonField("session_id", &FileGetMeta::session_id),
                      base::jsonField("size", &FileGetMeta::size),
                      base::jsonField("mode", &FileGetMeta::mode),
                      base::jsonField("window", &FileGetMeta::window, base::omitEmpty)};
  }
  friend bool operator==(const FileGetMeta&, const FileGetMeta&) = default;
};

// Chunks of a download received so far.
struct FileGetAck {
  std::string session_id;
  // chunks is a 64-bit count and always written, so an acknowledgement of 0 chunks still carries
  // the key.
  std::int64_t chunks = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FileGetAck::session_id),
                      base::jsonField("chunks", &FileGetAck::chunks)};
  }
  friend bool operator==(const FileGetAck&, const FileGetAck&) = default;
};

struct FileGetData {
  std::string session_id;
  std::string data_b64;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FileGetData::session_id),
                      base::jsonField("data_b64", &FileGetData::data_b64)};
  }
  friend bool operator==(const FileGetData&, const FileGetData&) = default;
};

struct FileGetDone {
  std::string session_id;
  std::string sha256;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &FileGetDone::session_id),
                      base::jsonField("sha256", &FileGetDone::sha256)};
  }
  friend bool operator==(const FileGetDone&, const FileGetDone&) = default;
};

struct ScreenOpen {
  std::string session_id;
  std::string device_id;
  std::int64_t interval_ms = 0;
  std::string password;
  bool guest = false;

  static constexpr auto jsonFields() {
    // interval_ms has no omit rule and is written even when 0.
    return std::tuple{base::jsonField("session_id", &ScreenOpen::session_id),
                      base::jsonField("device_id", &ScreenOpen::device_id, base::omitEmpty),
                      base::jsonField("interval_ms", &ScreenOpen::interval_ms),
                      base::jsonField("password", &ScreenOpen::password, base::omitEmpty),
                      base::jsonField("guest", &ScreenOpen::guest, base::omitEmpty)};
  }
  friend bool operator==(const ScreenOpen&, const ScreenOpen&) = default;
};

struct ScreenMeta {
  std::string session_id;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string format;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &ScreenMeta::session_id),
                      base::jsonField("width", &ScreenMeta::width),
                      base::jsonField("height", &ScreenMeta::height),
                      base::jsonField("format", &ScreenMeta::format)};
  }
  friend bool operator==(const ScreenMeta&, const ScreenMeta&) = default;
};

// One JPEG image of a rectangle of the desktop.
struct ScreenTile {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::string data_b64;

  static constexpr auto jsonFields() {
    // The coordinates and size are 64-bit integers written even when 0, so a tile at the origin
    // still carries all five keys.
    return std::tuple{base::jsonField("x", &ScreenTile::x),
                      base::jsonField("y", &ScreenTile::y),
                      base::jsonField("w", &ScreenTile::w),
                      base::jsonField("h", &ScreenTile::h),
                      base::jsonField("data_b64", &ScreenTile::data_b64)};
  }
  friend bool operator==(const ScreenTile&, const ScreenTile&) = default;
};

// tiles is always written, [] when empty.
struct ScreenFrame {
  std::string session_id;
  std::int64_t seq = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string format;
  std::vector<ScreenTile> tiles;

  static constexpr auto jsonFields() {
    // Each entry of tiles is written as a nested object with ScreenTile's keys, in the vector's
    // order.
    return std::tuple{base::jsonField("session_id", &ScreenFrame::session_id),
                      base::jsonField("seq", &ScreenFrame::seq),
                      base::jsonField("width", &ScreenFrame::width),
                      base::jsonField("height", &ScreenFrame::height),
                      base::jsonField("format", &ScreenFrame::format),
                      base::jsonField("tiles", &ScreenFrame::tiles)};
  }
  friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

struct ScreenAck {
  std::string session_id;
  std::int64_t seq = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &ScreenAck::session_id),
                      base::jsonField("seq", &ScreenAck::seq)};
  }
  friend bool operator==(const ScreenAck&, const ScreenAck&) = default;
};

// t is one of "move", "down", "up", "wheel", "key".
struct ScreenInput {
  std::string session_id;
  std::string t;
  // x and y are doubles, unlike the integer tile coordinates.
  double x = 0;
  double y = 0;
  std::int64_t button = 0;
  std::int64_t delta = 0;
  std::int64_t key_code = 0;
  bool down = false;

  static constexpr auto jsonFields() {
    // Only session_id and t are always written; each of the other members is left out when 0 or
    // false, which is also its default here, so a "move" carries no button, delta or key_code.
    return std::tuple{base::jsonField("session_id", &ScreenInput::session_id),
                      base::jsonField("t", &ScreenInput::t),
                      base::jsonField("x", &ScreenInput::x, base::omitEmpty),
                      base::jsonField("y", &ScreenInput::y, base::omitEmpty),
                      base::jsonField("button", &ScreenInput::button, base::omitEmpty),
                      base::jsonField("delta", &ScreenInput::delta, base::omitEmpty),
                      base::jsonField("key_code", &ScreenInput::key_code, base::omitEmpty),
                      base::jsonField("down", &ScreenInput::down, base::omitEmpty)};
  }
  friend bool operator==(const ScreenInput&, const ScreenInput&) = default;
};

struct ScreenOptions {
  std::string session_id;
  bool cursor = false;

  static constexpr auto jsonFields() {
    // cursor has no omit rule, so both on and off are written explicitly.
    return std::tuple{base::jsonField("session_id", &ScreenOptions::session_id),
                      base::jsonField("cursor", &ScreenOptions::cursor)};
  }
  friend bool operator==(const ScreenOptions&, const ScreenOptions&) = default;
};

struct ScreenClose {
  std::string session_id;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("session_id", &ScreenClose::session_id)};
  }
  friend bool operator==(const ScreenClose&, const ScreenClose&) = default;
};

struct InvGet {
  std::string session_id;
  std::string device_id;

  static constexpr auto jsonFields() {
    // device_id is left out when empty, leaving only session_id in the text.
    return std::tuple{base::jsonField("session_id", &InvGet::session_id),
                      base::jsonField("device_id", &InvGet::device_id, base::omitEmpty)};
  }
  friend bool operator==(const InvGet&, const InvGet&) = default;
};

struct Disk {
  std::string mount;
  std::string fstype;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;

  static constexpr auto jsonFields() {
    // total_bytes and free_bytes are unsigned 64-bit values and always written; fstype is left out
    // when empty.
    return std::tuple{base::jsonField("mount", &Disk::mount),
                      base::jsonField("fstype", &Disk::fstype, base::omitEmpty),
                      base::jsonField("total_bytes", &Disk::total_bytes),
                      base::jsonField("free_bytes", &Disk::free_bytes)};
  }
  friend bool operator==(const Disk&, const Disk&) = default;
};

// mac: lower-case hex pairs joined by colons; addrs in prefix notation.
struct NetIface {
  std::string name;
  std::string mac;
  std::vector<std::string> addrs;

  static constexpr auto jsonFields() {
    // addrs is omitEmpty, so an interface without addresses has no addrs key, unlike the tiles of
    // ScreenFrame.
    return std::tuple{base::jsonField("name", &NetIface::name),
                      base::jsonField("mac", &NetIface::mac, base::omitEmpty),
                      base::jsonField("addrs", &NetIface::addrs, base::omitEmpty)};
  }
  friend bool operator==(const NetIface&, const NetIface&) = default;
};

// Reply to inv.get.
struct Inventory {
  std::string session_id;
  std::string collected_utc;
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string kernel;
  std::string cpu_model;
  std::int64_t cpu_cores = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_free_bytes = 0;
  std::int64_t uptime_sec = 0;
  std::string logged_user;
  std::string agent_ver;
  std::vector<Disk> disks;
  std::vector<NetIface> net;

  static constexpr auto jsonFields() {
    // os_version, kernel, cpu_model, uptime_sec, logged_user, disks and net are left out when
    // empty; all other keys are always written, so memory totals of 0 still appear.
    return std::tuple{base::jsonField("session_id", &Inventory::session_id),
                      base::jsonField("collected_utc", &Inventory::collected_utc),
                      base::jsonField("hostname", &Inventory::hostname),
                      base::jsonField("os", &Inventory::os),
                      base::jsonField("os_version", &Inventory::os_version, base::omitEmpty),
                      base::jsonField("arch", &Inventory::arch),
                      base::jsonField("kernel", &Inventory::kernel, base::omitEmpty),
                      base::jsonField("cpu_model", &Inventory::cpu_model, base::omitEmpty),
                      base::jsonField("cpu_cores", &Inventory::cpu_cores),
                      base::jsonField("mem_total_bytes", &Inventory::mem_total_bytes),
                      base::jsonField("mem_free_bytes", &Inventory::mem_free_bytes),
                      base::jsonField("uptime_sec", &Inventory::uptime_sec, base::omitEmpty),
                      base::jsonField("logged_user", &Inventory::logged_user, base::omitEmpty),
                      base::jsonField("agent_ver", &Inventory::agent_ver),
                      base::jsonField("disks", &Inventory::disks, base::omitEmpty),
                      base::jsonField("net", &Inventory::net, base::omitEmpty)};
  }
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// Body of the enrollment request; every field is always written.
struct EnrollRequest {
  std::string token;
  std::string csr_pem;
  DeviceInfo info;

  static constexpr auto jsonFields() {
    // No field here has an omit rule, and info is nested with DeviceInfo's keys.
    return std::tuple{base::jsonField("token", &EnrollRequest::token),
                      base::jsonField("csr_pem", &EnrollRequest::csr_pem),
                      base::jsonField("info", &EnrollRequest::info)};
  }
  friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
};

// Reply to a successful enrollment; every field is always written.
struct EnrollResponse {
  std::string device_id;
  std::string cert_pem;
  std::string ca_pem;

  static constexpr auto jsonFields() {
    // No field here has an omit rule, so an empty certificate is still sent as its key.
    return std::tuple{base::jsonField("device_id", &EnrollResponse::device_id),
                      base::jsonField("cert_pem", &EnrollResponse::cert_pem),
                      base::jsonField("ca_pem", &EnrollResponse::ca_pem)};
  }
  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

// The envelope line (line feed included) carrying rec as its data; the
// record is encoded straight into the line.
template <base::JsonRecord T>
void appendLine(std::string& out, std::string_view type, const T& rec) {
  // No id key is written, and a data key is always present because the record is always encoded.
  out += "{\"type\":";
  base::appendJsonString(out, type);
  out += ",\"data\":";
  // The record is encoded directly into out, without building a separate text for the payload.
  base::appendJson(out, rec);
  out += "}\n";
}
template <base::JsonRecord T>
std::string line(std::string_view type, const T& rec) {
  std::string out;
  appendLine(out, type, rec);
  return out;
}
// A line without payload ({"type":"ping"}).
inline std::string line(std::string_view type) { return encodeEnvelope(type); }

// The envelope's data as a record; absent data gives an empty record.
template <base::JsonRecord T>
base::Result<T> decodeData(const Envelope& env) {
  // Absent data and an empty data string are treated alike: both give a default-constructed T
  // without calling the decoder.
  if (env.data.empty()) return T{};
  // Any decoding failure is returned as the Result's error.
  return base::decodeJson<T>(env.data);
}
// The same, with undecodable data read as an empty record (the server acts
// on empty fields rather than failing the connection).
template <base::JsonRecord T>
T dataOrEmpty(const Envelope& env) {
  // The decoding error is dropped, so a caller cannot tell bad data from a record whose fields are
  // all at their defaults.
  auto r = decodeData<T>(env);
  return r ? std::move(*r) : T{};
}

}  // namespace proto
