/*
 * Exercises the agent's on-disk identity: the key, certificate, CA and device id files in a state
 * directory. Authority gives each test a fresh CA that issues key pairs. writeEnrollment lays down
 * the first identity, and persistIdentity replaces it on renewal while keeping .bak copies.
 * restoreIdentity brings the copies back, and loadIdentity reads the pair and checks that it
 * matches. The tests compare contents, file modes and inodes, which tell a rewrite from an
 * untouched file, and check that no .tmp- files stay behind.
 */
#include "agent/identity.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/log.hpp"
#include "pki/pki.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::fileMode;
using testsupport::slurp;
using testsupport::TempDir;

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Changes when a file is replaced through a rename.
ino_t inode(const std::string& path) {
  // If stat fails, the expectation is recorded and the zero-initialised struct gives inode 0.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Temporaries are recognised only by the .tmp- prefix of their names.
bool hasTempFiles(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp-")) return true;
  return false;
}

// A private CA of its own, and key pairs it certifies.
class Authority {
 public:
  // dir_ is declared before ca_, so the temp directory already exists when the CA is created in
  // it.
  Authority() : ca_(*pki::LoadOrCreateCA(dir_.path())) {}
  const std::string& pem() const { return ca_.CertPEM; }
  // Builds a CSR and signs it for deviceID. The pair is returned certificate first, then key.
  pki::PemPair issue(std::string_view deviceID = "0123456789abcdef") const {
    auto req = pki::NewCSR(deviceID);
    EXPECT_TRUE(req);
    auto cert = ca_.SignCSR(req->csrPEM, deviceID);
    EXPECT_TRUE(cert);
    return {*cert, req->keyPEM};
  }

 private:
  TempDir dir_;
  pki::CA ca_;
};

// Only the first PEM block is parsed. d2i_X509 advances p past the bytes it reads, so it gets a
// local copy of the pointer.
pki::CertPtr parse(const std::string& pem) {
  auto block = pki::firstPemBlock(pem);
  EXPECT_TRUE(block);
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  return pki::CertPtr(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
}

// Log lines written while it lives.
class LogCapture {
 public:
  // Every log line goes to lines until destruction, when the logger is closed.
  LogCapture() {
    base::logger().setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { base::logger().close(); }
  std::vector<std::string> lines;
};

// The threshold is the smaller of span and half the lifetime. For the 40-day certificate half is
// 20 days, so 21 days left is not due and 20 days left is. With span 0 only the end itself counts.
// A zero lifetime uses the span alone.
TEST(CertRenewalDue, ThresholdIsTheSpanOrHalfTheLifetime) {
  const auto start = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case {
    const char* name;
    std::chrono::seconds lifetime, span, beforeEnd;
    bool due;
  };
  const Case cases[] = {
      {"1y cert, 31 days left", 365 * 24h, 30 * 24h, 31 * 24h, false},
      {"1y cert, 30 days left", 365 * 24h, 30 * 24h, 30 * 24h, true},
      {"1y cert, 1 day left", 365 * 24h, 30 * 24h, 24h, true},
      {"40d cert, after 19 days", 40 * 24h, 30 * 24h, 21 * 24h, false},
      {"40d cert, after 20 days", 40 * 24h, 30 * 24h, 20 * 24h, true},
      {"span 0, a second left", 365 * 24h, 0s, 1s, false},
      {"span 0, at the end", 365 * 24h, 0s, 0s, true},
      {"span 0, expired a day ago", 365 * 24h, 0s, -24h, true},
      {"start equals end, 31 days left", 0s, 30 * 24h, 31 * 24h, false},
      {"start equals end, 30 days left", 0s, 30 * 24h, 30 * 24h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pki::CertPtr cert(X509_new());
    ASSERT_TRUE(cert);
    auto end = start + c.lifetime;
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(start)));
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(end)));
    // The third argument acts as the current time, set beforeEnd ahead of notAfter; a negative
    // beforeEnd puts it after expiry. remaining must equal beforeEnd exactly.
    auto r = agent::certRenewalDue(cert.get(), c.span, end - c.beforeEnd);
    EXPECT_EQ(r.due, c.due);
    EXPECT_EQ(r.remaining, c.beforeEnd);
  }
}

// The CA argument may hold several certificates, and any of them can anchor the leaf. A wrong CA
// gives an error prefixed "x509: ". Input with no certificate at all gives a fixed message
// instead.
TEST(VerifyLeafAgainstCA, EveryCertificateOfThePEMIsAnAnchor) {
  Authority a, b;
  auto leaf = parse(a.issue().certPEM);

  EXPECT_TRUE(agent::verifyLeafAgainstCA(leaf.get(), a.pem()));
  EXPECT_TRUE(agent::verifyLeafAgainstCA(leaf.get(), b.pem() + a.pem()));

  auto wrong = agent::verifyLeafAgainstCA(leaf.get(), b.pem());
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("x509: "));

  // A key PEM is refused like an empty string, because it holds no certificate.
  for (std::string bad : {std::string(), std::string("not a pem"), a.issue().keyPEM}) {
    auto r = agent::verifyLeafAgainstCA(leaf.get(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "CA PEM non valida");
  }
}

// A state directory enrolled with CA a, and a second CA b.
class PersistIdentityTest : public testing::Test {
 protected:
  // Every test starts from a state enrolled under CA a, so old is what the .bak files must hold
  // after a renewal.
  void SetUp() override {
    old = a.issue();
    ASSERT_TRUE(agent::writeEnrollment(dir.path(), old.keyPEM, old.certPEM, a.pem(), "0123456789abcdef"));
  }

  // Backups are 0600 even for the certificate and the CA, whose live copies are 0644.
  void expectBackupsOfOld() {
    for (auto [name, content] : {std::pair{"agent.key.bak", old.keyPEM}, std::pair{"agent.crt.bak", old.certPEM},
                                 std::pair{"ca.crt.bak", a.pem()}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(slurp(dir.file(name)), content);
      EXPECT_EQ(fileMode(dir.file(name)), 0600u);
    }
  }

  TempDir dir;
  Authority a, b;
  pki::PemPair old;
};

// The proposed CA differs from ca.crt only by surrounding white space, so it counts as the same:
// ca.crt keeps its inode while key and certificate are replaced. The CA backup is still written.
TEST_F(PersistIdentityTest, SameCAWithOtherWhiteSpaceLeavesCAFileAlone) {
  auto fresh = a.issue();
  auto caInode = inode(dir.file("ca.crt"));
  ASSERT_TRUE(agent::persistIdentity(dir.path(), fresh.keyPEM, fresh.certPEM, "\n\n" + a.pem() + "  \n"));
  EXPECT_EQ(inode(dir.file("ca.crt")), caInode);
  EXPECT_EQ(slurp(dir.file("agent.key")), fresh.keyPEM);
  EXPECT_EQ(fileMode(dir.file("agent.key")), 0600u);
  EXPECT_EQ(slurp(dir.file("agent.crt")), fresh.certPEM);
  EXPECT_EQ(fileMode(dir.file("agent.crt")), 0644u);
  EXPECT_EQ(slurp(dir.file("ca.crt")), a.pem());
  expectBackupsOfOld();
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

// CA b signed the new certificate, so its PEM replaces ca.crt and CA a is kept in ca.crt.bak.
TEST_F(PersistIdentityTest, NewCAThatSignedTheCertificateReplacesIt) {
  auto fresh = b.issue();
  ASSERT_TRUE(agent::persistIdentity(dir.path(), fresh.keyPEM, fresh.certPEM, b.pem()));
  EXPECT_EQ(slurp(dir.file("agent.crt")), fresh.certPEM);
  EXPECT_EQ(slurp(dir.file("ca.crt")), b.pem());
  EXPECT_EQ(fileMode(dir.file("ca.crt")), 0644u);
  expectBackupsOfOld();
}

// A proposed CA that does not validate the new certificate is dropped with exactly one log line.
// The certificate is still accepted because the current CA a signed it.
TEST_F(PersistIdentityTest, ProposedCAThatDidNotSignIsIgnored) {
  auto fresh = a.issue();
  auto caInode = inode(dir.file("ca.crt"));
  LogCapture log;
  ASSERT_TRUE(agent::persistIdentity(dir.path(), fresh.keyPEM, fresh.certPEM, b.pem()));
  EXPECT_EQ(inode(dir.file("ca.crt")), caInode);
  EXPECT_THAT(log.lines, testing::ElementsAre(HasSubstr(
                             "rinnovo certificato: CA proposta dal server ignorata (non valida il nuovo certificato)")));
  EXPECT_EQ(slurp(dir.file("agent.crt")), fresh.certPEM);
  EXPECT_EQ(slurp(dir.file("ca.crt")), a.pem());
}

// Each case must leave key and certificate untouched, with no backup or temporary file, so every
// refusal comes before any write. The messages show the checks in order: emptiness first, then
// whether key and certificate form a pair, then the signature against the trusted CA.
TEST_F(PersistIdentityTest, RefusedRenewalsWriteNothing) {
  auto fromA = a.issue();
  auto fromB = b.issue();
  struct Case {
    const char* name;
    std::string key, cert, proposed;
    bool dropCA;
    std::string error;  // the message starts with this
  };
  const Case cases[] = {
      {"empty certificate", fromA.keyPEM, "", a.pem(), false, "materiale certificato vuoto"},
      {"empty key", "", fromA.certPEM, a.pem(), false, "materiale certificato vuoto"},
      {"key of another pair", fromB.keyPEM, fromA.certPEM, "", false, "coppia chiave/certificato non valida: "},
      {"signed by an untrusted CA", fromB.keyPEM, fromB.certPEM, "", false,
       "il nuovo certificato non è firmato dalla CA attendibile: "},
      {"untrusted CA, unusable proposal", fromB.keyPEM, fromB.certPEM, "garbage", false,
       "il nuovo certificato non è firmato dalla CA attendibile: "},
      {"no CA anywhere", fromA.keyPEM, fromA.certPEM, " \n", true,
       "nessuna CA disponibile per validare il certificato"},
  };
  LogCapture log;  // the unusable proposal is logged
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing ca.crt is kept to the last case, because all cases share one directory.
    if (c.dropCA) fs::remove(dir.file("ca.crt"));
    auto r = agent::persistIdentity(dir.path(), c.key, c.cert, c.proposed);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_EQ(slurp(dir.file("agent.key")), old.keyPEM);
    EXPECT_EQ(slurp(dir.file("agent.crt")), old.certPEM);
    // With no backup and the old files intact, the refusal came before the backup step.
    EXPECT_FALSE(fs::exists(dir.file("agent.key.bak")));
    EXPECT_FALSE(hasTempFiles(dir.path()));
  }
}

// After a renewal to CA b, the key is damaged; restore puts back the old key, the old certificate
// and CA a from the .bak files.
TEST_F(PersistIdentityTest, RestoreBringsBackThePreviousIdentity) {
  auto fresh = b.issue();
  ASSERT_TRUE(agent::persistIdentity(dir.path(), fresh.keyPEM, fresh.certPEM, b.pem()));
  writeText(dir.file("agent.key"), "damaged");
  ASSERT_FALSE(agent::loadIdentity(dir.path()));

  ASSERT_TRUE(agent::restoreIdentity(dir.path()));
  auto id = agent::loadIdentity(dir.path());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->certPEM, old.certPEM);
  EXPECT_EQ(id->keyPEM, old.keyPEM);
  EXPECT_EQ(slurp(dir.file("ca.crt")), a.pem());
}

// Restore fails only when no backup exists. With just agent.crt.bak present it restores that file
// and creates no others.
TEST(RestoreIdentity, RestoresWhatHasABackup) {
  TempDir dir;
  auto none = agent::restoreIdentity(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nessun backup identità disponibile");

  writeText(dir.file("agent.crt.bak"), "cert");
  ASSERT_TRUE(agent::restoreIdentity(dir.path()));
  EXPECT_EQ(slurp(dir.file("agent.crt")), "cert");
  EXPECT_FALSE(fs::exists(dir.file("agent.key")));
  EXPECT_FALSE(fs::exists(dir.file("ca.crt")));
}

// Loading fails on an empty directory, and on a key from another pair with OpenSSL's mismatch
// message. The loaded leaf's common name is the device id given to issue.
TEST(LoadIdentity, NeedsAMatchingPair) {
  Authority a;
  auto one = a.issue("aaaaaaaaaaaaaaaa");
  auto two = a.issue();
  TempDir dir;
  EXPECT_FALSE(agent::loadIdentity(dir.path()));  // nothing there

  writeText(dir.file("agent.crt"), one.certPEM);
  writeText(dir.file("agent.key"), two.keyPEM);
  auto mismatch = agent::loadIdentity(dir.path());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "private key does not match public key");

  writeText(dir.file("agent.key"), one.keyPEM);
  auto id = agent::loadIdentity(dir.path());
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(id->leaf);
  // 64 bytes holds the 16-character name and its terminator. X509_NAME_get_text_by_NID truncates
  // anything longer.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(id->leaf.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "aaaaaaaaaaaaaaaa");
}

// Each file gets its own mode. enrolled turns from false to true once all four files are written.
TEST(WriteEnrollment, WritesInOrderAndStopsAtTheFirstError) {
  TempDir dir;
  EXPECT_FALSE(agent::enrolled(dir.path()));
  ASSERT_TRUE(agent::writeEnrollment(dir.path(), "key", "crt", "ca", "0123456789abcdef"));
  for (auto [name, content, mode] : {std::tuple{"agent.key", "key", 0600u}, std::tuple{"agent.crt", "crt", 0644u},
                                     std::tuple{"ca.crt", "ca", 0644u},
                                     std::tuple{"device.id", "0123456789abcdef", 0644u}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(slurp(dir.file(name)), content);
    EXPECT_EQ(fileMode(dir.file(name)), mode);
  }
  EXPECT_TRUE(agent::enrolled(dir.path()));

  TempDir blocked;
  // A directory named agent.crt makes the second write fail. agent.key is already there, nothing
  // after it is, and the error names the failing file.
  fs::create_directory(blocked.file("agent.crt"));
  auto r = agent::writeEnrollment(blocked.path(), "key", "crt", "ca", "id");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("agent.crt"));
  EXPECT_EQ(slurp(blocked.file("agent.key")), "key");
  EXPECT_FALSE(fs::exists(blocked.file("ca.crt")));
  EXPECT_FALSE(fs::exists(blocked.file("device.id")));
  EXPECT_FALSE(agent::enrolled(blocked.path()));
}

// A missing file gives an empty id, and surrounding spaces and CR LF are trimmed.
TEST(ReadDeviceID, TrimsAndToleratesAbsence) {
  TempDir dir;
  EXPECT_EQ(agent::readDeviceID(dir.path()), "");
  writeText(dir.file("device.id"), "  0123456789abcdef\r\n");
  EXPECT_EQ(agent::readDeviceID(dir.path()), "0123456789abcdef");
}

// The old file had mode 0646 and longer content. Afterwards only the new bytes remain, with the
// requested 0600 even though the old mode was more open.
TEST(WriteFileAtomic, ReplacesAndNeverLeavesTemporaries) {
  TempDir dir;
  std::string path = dir.file("agent.key");
  writeText(path, "old content that is longer");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read | fs::perms::others_write);
  ASSERT_TRUE(agent::writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_FALSE(hasTempFiles(dir.path()));

  // The rename fails on a directory: the temporary written beside it goes.
  fs::create_directory(dir.file("taken"));
  EXPECT_FALSE(agent::writeFileAtomic(dir.file("taken"), "x", 0644));
  EXPECT_FALSE(hasTempFiles(dir.path()));
  // A missing parent directory also fails, and no temporary is left in dir.
  EXPECT_FALSE(agent::writeFileAtomic(dir.file("missing/agent.key"), "x", 0644));
  EXPECT_FALSE(hasTempFiles(dir.path()));
}

}  // namespace
