#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "pki/pki.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using testsupport::TempDir;

// Runs the openssl tool as an independent judge of what we produce.
testsupport::ProcessResult openssl(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), "openssl");
  return testsupport::runProcess("/usr/bin/openssl", args, input);
}

std::string writeTemp(const TempDir& d, const std::string& name, const std::string& text) {
  std::string p = d.file(name);
  std::ofstream(p) << text;
  return p;
}

TEST(Pki, CreatesLoadsAndVerifies) {
  TempDir tmp;
  std::string dir = tmp.file("data");
  auto ca = pki::LoadOrCreateCA(dir);
  ASSERT_TRUE(ca) << ca.error().message();
  auto pair = ca->LoadOrCreateServerCert(dir, {"localhost", "127.0.0.1", "::1", "relay"});
  ASSERT_TRUE(pair) << pair.error().message();

  EXPECT_EQ(testsupport::fileMode(dir), 0700u);
  EXPECT_EQ(testsupport::fileMode(dir + "/ca.crt"), 0644u);
  EXPECT_EQ(testsupport::fileMode(dir + "/ca.key"), 0600u);
  EXPECT_EQ(testsupport::fileMode(dir + "/server.crt"), 0644u);
  EXPECT_EQ(testsupport::fileMode(dir + "/server.key"), 0600u);
  EXPECT_TRUE(testsupport::slurp(dir + "/ca.key").starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair->keyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(ca->CertPEM, testsupport::slurp(dir + "/ca.crt"));

  auto verify = openssl({"verify", "-purpose", "sslserver", "-CAfile", dir + "/ca.crt", dir + "/server.crt"});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

  auto caText = openssl({"x509", "-noout", "-text", "-in", dir + "/ca.crt"});
  for (const char* want : {"Subject: O = Velmora, CN = Velmora Root CA", "CA:TRUE, pathlen:0",
                           "Certificate Sign, CRL Sign", "Version: 3 (0x2)"})
    EXPECT_NE(caText.out.find(want), std::string::npos) << want;
  auto srvText = openssl({"x509", "-noout", "-text", "-in", dir + "/server.crt"});
  for (const char* want : {"Subject: O = Velmora, CN = velmora-server", "Digital Signature",
                           "TLS Web Server Authentication",
                           "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:relay"})
    EXPECT_NE(srvText.out.find(want), std::string::npos) << want;
  // Key identifiers print as upper-case hex, which may hold "CA:" by chance.
  EXPECT_EQ(srvText.out.find("Basic Constraints"), std::string::npos);

  // The fingerprint agrees with openssl's and has the pinned text form.
  auto fp = openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", dir + "/server.crt"});
  std::string fingerprint = pki::Fingerprint(pair->certPEM);
  EXPECT_EQ(fp.out, "sha256 Fingerprint=" + fingerprint + "\n");
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));

  // A second start loads the same authority and the same server pair.
  auto again = pki::LoadOrCreateCA(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertPEM, ca->CertPEM);
  auto samePair = again->LoadOrCreateServerCert(dir, {"other"});
  ASSERT_TRUE(samePair);
  EXPECT_EQ(samePair->certPEM, pair->certPEM);
  EXPECT_EQ(samePair->keyPEM, pair->keyPEM);

  // Without the server key a new pair is issued under the same authority.
  std::filesystem::remove(dir + "/server.key");
  auto fresh = again->LoadOrCreateServerCert(dir, {"localhost"});
  ASSERT_TRUE(fresh);
  EXPECT_NE(pki::Fingerprint(fresh->certPEM), fingerprint);
  EXPECT_EQ(openssl({"verify", "-CAfile", dir + "/ca.crt", dir + "/server.crt"}).exitCode, 0);
}

TEST(Pki, LoadErrors) {
  TempDir tmp;
  auto ca = pki::LoadOrCreateCA(tmp.path());
  ASSERT_TRUE(ca);
  std::filesystem::remove(tmp.file("ca.key"));
  auto noKey = pki::LoadOrCreateCA(tmp.path());
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().message().starts_with("read ca key: ")) << noKey.error().message();
  EXPECT_TRUE(noKey.error().is(base::ErrorKind::NotExist));

  writeTemp(tmp, "ca.key", "not pem at all");
  auto malformed = pki::LoadOrCreateCA(tmp.path());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "malformed CA PEM in " + tmp.path());

  writeTemp(tmp, "ca.key", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  auto badKey = pki::LoadOrCreateCA(tmp.path());
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(badKey.error().message().starts_with("parse ca key: ")) << badKey.error().message();
}

TEST(Pki, SignsAgentRequests) {
  TempDir tmp;
  auto ca = pki::LoadOrCreateCA(tmp.path());
  ASSERT_TRUE(ca);
  auto req = pki::NewCSR("some-host");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_TRUE(req->keyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto csrText = openssl({"req", "-noout", "-verify", "-subject"}, req->csrPEM);
  EXPECT_NE(csrText.out.find("subject=O = Velmora Agent, CN = some-host"), std::string::npos) << csrText.out;

  // The certificate names the device the server chose, not the request's name.
  auto cert = ca->SignCSR(req->csrPEM, "0123456789abcdef");
  ASSERT_TRUE(cert) << cert.error().message();
  std::string certPath = writeTemp(tmp, "agent.crt", *cert);
  auto text = openssl({"x509", "-noout", "-text", "-in", certPath});
  for (const char* want : {"Subject: O = Velmora Agent, CN = 0123456789abcdef", "TLS Web Client Authentication"})
    EXPECT_NE(text.out.find(want), std::string::npos) << want;
  auto verify = openssl({"verify", "-purpose", "sslclient", "-CAfile", tmp.file("ca.crt"), certPath});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  // The key the agent keeps matches the certificate it was given.
  std::string keyPath = writeTemp(tmp, "agent.key", req->keyPEM);
  auto certPub = openssl({"x509", "-noout", "-pubkey", "-in", certPath});
  auto keyPub = openssl({"pkey", "-pubout", "-in", keyPath});
  EXPECT_EQ(certPub.out, keyPub.out);
}

TEST(Pki, RefusesBadRequests) {
  TempDir tmp;
  auto ca = pki::LoadOrCreateCA(tmp.path());
  ASSERT_TRUE(ca);
  auto req = pki::NewCSR("host");
  ASSERT_TRUE(req);
  std::string relabelled = std::regex_replace(req->csrPEM, std::regex("CERTIFICATE REQUEST"), "NEW CERTIFICATE REQUEST");
  // Flip one byte of the signature, at the end of the DER.
  auto block = pki::firstPemBlock(req->csrPEM);
  ASSERT_TRUE(block);
  std::string der = block->bytes;
  der[der.size() - 3] ^= 0x01;
  auto forged = openssl({"req", "-inform", "DER", "-outform", "PEM"}, der);

  struct Case {
    std::string pem;
    std::string prefix;
  };
  const Case cases[] = {
      {"", "expected a CERTIFICATE REQUEST PEM block"},
      {relabelled, "expected a CERTIFICATE REQUEST PEM block"},
      {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", "parse csr: "},
      {forged.out, "csr signature invalid: "},
  };
  for (const auto& c : cases) {
    auto r = ca->SignCSR(c.pem, "0123456789abcdef");
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

TEST(Pki, FingerprintAndTokens) {
  EXPECT_EQ(pki::Fingerprint("no block here"), "");
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(pki::FingerprintDER(empty),
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
  auto a = pki::RandToken(24), b = pki::RandToken(24);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(pki::RandToken(8)->size(), 16u);
}

}  // namespace
