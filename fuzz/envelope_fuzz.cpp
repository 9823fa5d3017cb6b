// The envelope scanner against a full JSON parse as the oracle: both must
// agree on which lines are envelopes and on what type, id and data hold.
// The data is then decoded as every payload record, and what decodes must
// survive encoding and decoding again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "proto/records.hpp"

namespace {

[[noreturn]] void failure(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s (input %zu bytes)\n", what, in.size());
  std::abort();
}

// The text of a "type"/"id" member as the envelope reads it, or false
// when the member makes the line a non-envelope.
bool textMember(const boost::json::object& obj, std::string_view key, std::string& out) {
  out.clear();
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  if (it == obj.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  const auto& s = it->value().get_string();
  out.assign(s.data(), s.size());
  return true;
}

template <class T>
void decodeAsRecord(const proto::Envelope& env) {
  auto rec = proto::decodeData<T>(env);
  if (!rec) return;
  std::string text = base::encodeJson(*rec);
  auto again = base::decodeJson<T>(text, base::kStrictDecode);
  if (!again || !(*again == *rec)) failure("record does not survive a round trip", text);
}

template <class... T>
void decodeAsAll(const proto::Envelope& env) {
  (decodeAsRecord<T>(env), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  auto env = proto::decodeEnvelope(in);
  // The copying decoder and the scanner that only points into the line agree.
  auto view = proto::scanEnvelope(in);
  if (view.has_value() != env.has_value()) failure("scanner and decoder disagree", in);
  if (view && (view->type != env->type || view->id != env->id || view->data != env->data))
    failure("scanner and decoder read different fields", in);

  boost::json::parse_options opt;
  opt.max_depth = base::kMaxJsonDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(in.data(), in.size()), ec, {}, opt);
  // Exponents beyond the library's range are valid JSON that it refuses.
  if (ec == boost::json::error::exponent_overflow) return 0;

  std::string type, id;
  bool shape = !ec && v.is_object() && textMember(v.get_object(), "type", type) &&
               textMember(v.get_object(), "id", id);
  if (shape != env.has_value()) failure(shape ? "valid envelope refused" : "invalid envelope accepted", in);
  if (!shape) return 0;

  if (env->type != type || env->id != id) failure("type or id differs", in);
  const auto& obj = v.get_object();
  auto data = obj.find("data");
  if (data == obj.end()) {
    if (!env->data.empty()) failure("data without a data member", in);
  } else {
    boost::system::error_code ec2;
    boost::json::value d = boost::json::parse(env->data, ec2, {}, opt);
    // Compared as text: the library reads some zeros with huge exponents
    // as NaN, which never equals itself.
    if (ec2 || boost::json::serialize(d) != boost::json::serialize(data->value()))
      failure("data differs", in);
    if (env->data.front() == ' ' || env->data.back() == ' ' || env->data.back() == '\n')
      failure("data carries whitespace around the value", in);
  }

  // Writing the envelope again gives the same envelope.
  auto back = proto::decodeEnvelope(proto::encodeEnvelope(env->type, env->id, env->data));
  if (!back || back->type != env->type || back->id != env->id || back->data != env->data)
    failure("envelope does not survive a round trip", in);

  using namespace proto;
  decodeAsAll<DeviceInfo, Hello, HelloAck, Auth, AuthAck, ErrorMsg, CertRenew, CertRenewed, ShellOpen,
              ShellOpened, ShellStdin, ShellData, ShellExit, ShellClose, FilePutOpen, FilePutReady,
              FilePutData, FilePutDone, FilePutOK, FileGetOpen, FileGetMeta, FileGetData, FileGetDone,
              ScreenOpen, ScreenMeta, ScreenFrame, ScreenTile, ScreenAck, ScreenInput, ScreenOptions,
              ScreenClose, InvGet, Inventory, Disk, NetIface, EnrollRequest, EnrollResponse>(*env);
  return 0;
}
