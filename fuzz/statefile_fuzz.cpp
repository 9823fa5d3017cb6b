// "state.json" as the server opens it. A file that does not decode is a clean
// error and stays as it was; one that opens gives every device a call code,
// and when that made the store rewrite the file, the rewritten file opens to
// the same devices and tokens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "store/store.hpp"
#include "store_options.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

std::string* path = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = new std::string(base::joinPath(fuzzsupport::scratchDir("statefile"), "state.json"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  if (auto w = base::writeFile(*path, in, 0600); !w) failure("write input:", w.error().message());

  store::StoreData want;
  bool decodes = in.empty() || base::decodeJsonInto(in, want).has_value();

  auto st = store::Store::Open(*path, fuzzsupport::fixedStoreOptions());
  if (!st) {
    if (decodes) failure("a decodable file does not open:", st.error().message());
    if (st.error().message().empty()) failure("error without a message");
    auto kept = base::readFile(*path);
    if (!kept || *kept != in) failure("a refused file was changed");
    return 0;
  }
  if (!decodes) failure("an undecodable file opened");

  auto devices = (*st)->ListDevices();
  auto tokens = (*st)->ListTokens();
  if (devices.size() != want.devices.size() || tokens.size() != want.tokens.size())
    failure("entries lost or added on open");
  for (const auto& d : devices)
    if (d.code.empty()) failure("device without a call code after open:", d.id);
  bool assigned = false;
  for (const auto& [id, d] : want.devices) assigned = assigned || d.code.empty();
  std::uint64_t writes = (*st)->writes();
  st->reset();
  if ((writes > 0) != assigned) failure("file written without need, or not written when codes were assigned");
  if (!assigned) return 0;

  auto reopened = store::Store::Open(*path, fuzzsupport::fixedStoreOptions());
  if (!reopened) failure("rewritten file does not open:", reopened.error().message());
  if ((*reopened)->ListDevices() != devices) failure("devices differ after the rewrite");
  if ((*reopened)->ListTokens() != tokens) failure("tokens differ after the rewrite");
  if ((*reopened)->writes() != 0) failure("rewritten file still lacks codes");
  return 0;
}
