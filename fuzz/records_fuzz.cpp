// Every payload and enrollment record decoded straight from JSON, the record
// picked by the first byte. What decodes must encode to text that decodes
// again, also strictly, and encodes to the very same bytes: peers compare
// and forward these texts, so a second pass may not change them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/records.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

template <class T>
void roundTrip(std::string_view in) {
  auto first = base::decodeJson<T>(in);
  if (!first) return;
  std::string text = base::encodeJson(*first);
  auto again = base::decodeJson<T>(text, base::kStrictDecode);
  if (!again) failure("encoded record does not decode", text);
  if (!(*again == *first)) failure("record changes on a round trip", text);
  if (base::encodeJson(*again) != text) failure("encoding changes on a second pass", text);
  // The indented form is what files hold; it must read back the same.
  auto indented = base::decodeJson<T>(base::encodeJsonIndented(*first), base::kStrictDecode);
  if (!indented || !(*indented == *first)) failure("indented encoding does not read back", text);
}

template <class... T>
void decodeAs(std::uint8_t pick, std::string_view in) {
  constexpr std::size_t n = sizeof...(T);
  std::size_t i = 0;
  ((i++ == pick % n ? roundTrip<T>(in) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  using namespace proto;
  decodeAs<DeviceInfo, Hello, HelloAck, Auth, AuthAck, ErrorMsg, CertRenew, CertRenewed, ShellOpen, ShellOpened,
           ShellStdin, ShellData, ShellExit, ShellClose, FilePutOpen, FilePutReady, FilePutData, FilePutDone,
           FilePutOK, FileGetOpen, FileGetMeta, FileGetData, FileGetDone, FileGetAck, ScreenOpen, ScreenMeta, ScreenFrame,
           ScreenTile, ScreenAck, ScreenInput, ScreenOptions, ScreenClose, InvGet, Inventory, Disk, NetIface,
           EnrollRequest, EnrollResponse>(bytes[0], in);
  return 0;
}
