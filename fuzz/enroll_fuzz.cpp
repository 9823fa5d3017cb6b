// The enrollment request body as the server reads it: the record, then the
// request in its "csr_pem". A request that passes both is signed the way the
// server signs it, and the certificate must carry the request's key and the
// device ID as its Common Name, under the CA.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

pki::CA* ca = nullptr;

constexpr std::string_view kDeviceID = "0123456789abcdef";

std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

void checkSigned(const proto::EnrollRequest& req, X509_REQ* parsed) {
  auto pem = ca->SignCSR(req.csr_pem, kDeviceID);
  // A key the CA cannot put into a certificate is refused with an error;
  // that is a clean refusal, not a fault.
  if (!pem) return;
  auto block = pki::firstPemBlock(*pem);
  if (!block || block->type != "CERTIFICATE") failure("signed certificate is not one PEM certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  pki::CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!cert) failure("signed certificate does not parse");
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), X509_REQ_get0_pubkey(parsed)) != 1)
    failure("certificate key differs from the request's");
  if (commonName(cert.get()) != kDeviceID) failure("certificate names another device");
  if (X509_verify(cert.get(), X509_get0_pubkey(ca->Cert.get())) != 1) failure("certificate not signed by the CA");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-enroll-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) failure("mkdtemp");
  auto loaded = pki::LoadOrCreateCA(tmpl);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (!loaded) failure("create CA:", loaded.error().message());
  ca = new pki::CA(std::move(*loaded));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  // As the server decodes it: only the first JSON value counts.
  auto req = base::decodeJson<proto::EnrollRequest>(in);
  if (!req) return 0;
  auto csr = pki::ParseCSR(req->csr_pem);
  if (!csr) return 0;
  checkSigned(*req, csr->get());
  return 0;
}
