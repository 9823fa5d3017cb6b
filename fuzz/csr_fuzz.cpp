// Certificate requests and PEM blocks from raw text. The first PEM block,
// written out again as plain PEM, must read back as the same block, and the
// request's verdict may depend only on that block: headers, text around it
// and later blocks change nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "pki/pki.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

std::string writePem(const pki::PemBlock& b) {
  std::string body = base::base64Encode(b.bytes);
  std::string out = "-----BEGIN " + b.type + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END " + b.type + "-----\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  auto block = pki::firstPemBlock(in);
  auto csr = pki::ParseCSR(in);
  // The fingerprint is of the same first block.
  if (pki::Fingerprint(in).empty() == block.has_value()) failure("fingerprint and PEM reader disagree");
  if (!block) {
    if (csr) failure("request accepted without a PEM block");
    return 0;
  }
  if (csr && block->type != "CERTIFICATE REQUEST") failure("request accepted from a block of type", block->type);

  std::string again = writePem(*block);
  auto reread = pki::firstPemBlock(again);
  if (!reread) failure("rewritten block does not read back", again);
  if (reread->type != block->type || reread->bytes != block->bytes) failure("rewritten block differs", again);
  if (pki::ParseCSR(again).has_value() != csr.has_value()) failure("verdict changes with the PEM wrapping", again);
  return 0;
}
