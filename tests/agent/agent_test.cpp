/*
 * End-to-end tests that run a real server and the real agent binary: enrollment and its refusals,
 * reconnection, restoring an identity from backups, certificate renewal, and operator sessions
 * (shell, inventory, screen, file transfer, guest access). The fixture supplies the server, the
 * enrolled agent, its state directory, its device ID and operator connections. The tests talk to
 * the agent through proto messages and check its replies, its log and the files it leaves.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "agent/agent_process.hpp"
#include "agent/fixture.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_dom.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Hex of the SHA-256 digest, in the same form the agent reports its digests, so the two can be
// compared directly.
std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// A certificate for key issued by the CA in dataDir, valid from 30 days ago
// for 40 days.
std::string agedCertificate(const std::string& dataDir, const std::string& keyPEM, const std::string& cn) {
  // Wraps a PEM string in a read-only memory BIO and hands it to the given OpenSSL reader. Returns
  // the parsed object or null.
  auto readPEM = [](const std::string& pem, auto reader) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    auto* v = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return v;
  };
  X509* ca = readPEM(slurp(dataDir + "/ca.crt"), PEM_read_bio_X509);
  EVP_PKEY* caKey = readPEM(slurp(dataDir + "/ca.key"), PEM_read_bio_PrivateKey);
  EVP_PKEY* key = readPEM(keyPEM, PEM_read_bio_PrivateKey);
  X509* c = X509_new();
  // Version value 2 means an X.509 v3 certificate, since the field counts from zero.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 4242);
  // Valid from 30 days ago until 10 days ahead: 40 days in all with 10 left (86400 seconds per
  // day). This puts it near its end.
  X509_gmtime_adj(X509_getm_notBefore(c), -30L * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), 10L * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The CA's subject is the issuer and the CA's key signs the certificate, so it chains to the
  // server's CA like a real one.
  X509_set_issuer_name(c, X509_get_subject_name(ca));
  X509_set_pubkey(c, key);
  X509_sign(c, caKey, EVP_sha256());
  // The PEM is copied out of the memory BIO before the BIO is freed.
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(out);
  X509_free(c);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  return pem;
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

using AgentTest = AgentFixture;

// Beyond the printed banner and log lines, checks the permissions of the state directory, key and
// certificate. The device list is polled until it shows the agent online and reporting linux.
TEST_F(AgentTest, EnrollsPrintsItsBoxAndKeepsItsIdentity) {
  enrollAgent();
  std::string out = agent->out();
  EXPECT_NE(out.find("VELMORA — agente di assistenza remota"), std::string::npos) << out;
  EXPECT_NE(out.find("device: " + deviceID), std::string::npos);
  EXPECT_NE(agent->log().find("enrolled as device " + deviceID), std::string::npos);
  EXPECT_EQ(fileMode(state), 0700u);
  EXPECT_EQ(fileMode(state + "/agent.key"), 0600u);
  EXPECT_EQ(fileMode(state + "/agent.crt"), 0644u);
  EXPECT_EQ(deviceID.size(), 16u);
  auto devices = https(srv.enrollPort, "GET", "/api/v1/devices", "", {{"Authorization", "Bearer " + srv.adminToken()}});
  EXPECT_TRUE(eventually([&] {
    auto d = https(srv.enrollPort, "GET", "/api/v1/devices", "", {{"Authorization", "Bearer " + srv.adminToken()}});
    return contains(d.body, R"("online":true)") && contains(d.body, R"("os":"linux")");
  }));
}

TEST_F(AgentTest, RefusedEnrollments) {
  std::string pin = serverPin(srv);
  // The reversed fingerprint differs from the real one, so the TLS pin check must fail.
  std::string wrongPin = std::string(pin.rbegin(), pin.rend());
  std::string used = mintToken(srv);
  {
    AgentProcess first(agentArgs(srv, dir.file("first"), used, pin));
    ASSERT_TRUE(first.waitLog("connected to Velmora server"));
  }
  struct Case {
    const char* name;
    std::string token, pin;
    std::string text;
  };
  const Case cases[] = {
      {"no pin", mintToken(srv), "",
       "enrollment failed: refusing to enroll without server verification: pass -pin <fingerprint> (or -insecure "
       "for a lab)"},
      {"wrong pin", mintToken(srv), wrongPin, "enrollment failed: post enroll: 127.0.0.1 non raggiungibile ("},
      {"used token", used, pin, "enrollment failed: server rejected enrollment ("},
  };
  for (const auto& c : cases) {
    AgentProcess a(agentArgs(srv, dir.file(c.name), c.token, c.pin));
    EXPECT_EQ(a.waitExit(), 1) << c.name;
    EXPECT_NE(a.log().find(c.text), std::string::npos) << c.name << ": " << a.log();
    // A failed enrollment must leave no certificate in its state directory.
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.name) + "/agent.crt")) << c.name;
    if (std::string(c.name) == "wrong pin")
      EXPECT_NE(a.log().find("certificato inatteso su 127.0.0.1:"), std::string::npos) << a.log();
  }
}

// After the restart the control channel closes and the agent connects again with its saved
// identity. The second "connected" line shows that reconnection.
TEST_F(AgentTest, ReconnectsAfterTheServerRestarts) {
  enrollAgent();
  srv.restart();
  EXPECT_TRUE(agent->waitLog("control channel closed: ")) << agent->log();
  EXPECT_TRUE(agent->waitLog("connected to Velmora server as device", 2)) << agent->log();
  // Already enrolled: no second enrollment.
  EXPECT_EQ(countOf(agent->log(), "enrolled as device"), 1);
}

// The backups are copies of a working identity. Only agent.key is then damaged, so loading fails
// and the agent must restore from the .bak files.
TEST_F(AgentTest, RestoresAnUnreadableIdentityFromItsBackup) {
  enrollAgent();
  agent->kill();
  for (const char* f : {"agent.key", "agent.crt", "ca.crt"})
    std::filesystem::copy_file(state + "/" + f, state + "/" + f + ".bak");
  std::ofstream(state + "/agent.key") << "damaged";
  // No token or pin: the agent can only use its saved or restored identity.
  agent = std::make_unique<AgentProcess>(agentArgs(srv, state, "", ""));
  EXPECT_TRUE(agent->waitLog("connected to Velmora server as device")) << agent->log();
  EXPECT_NE(agent->log().find("identità non caricabile ("), std::string::npos);
  EXPECT_NE(agent->log().find("); ripristinata dal backup"), std::string::npos);
}

// The certificate is replaced by one with ten days left. On connecting, the agent should ask for
// renewal, save the new certificate and reconnect.
TEST_F(AgentTest, RenewsACertificateNearItsEnd) {
  enrollAgent();
  agent->kill();
  // A certificate for the same key with ten days left of forty, signed by the server's CA.
  TempDir work;
  std::string short_ = work.file("short.crt");
  // The same key and the device ID as CN, so the server sees the same device.
  writeFile(short_, agedCertificate(srv.dataDir(), slurp(state + "/agent.key"), deviceID));
  std::filesystem::copy_file(short_, state + "/agent.crt", std::filesystem::copy_options::overwrite_existing);

  agent = std::make_unique<AgentProcess>(agentArgs(srv, state, "", ""));
  ASSERT_TRUE(agent->waitLog("certificato rinnovato e salvato; riconnessione con il nuovo certificato"))
      << agent->log();
  EXPECT_NE(agent->log().find("richiesto rinnovo certificato (scade tra "), std::string::npos);
  // The next session presents the new certificate, which is not due.
  EXPECT_TRUE(agent->waitLog("connected to Velmora server as device", 2)) << agent->log();
  // Exactly one renewal request: the certificate from the renewal is not near its end.
  EXPECT_EQ(countOf(agent->log(), "richiesto rinnovo certificato"), 1);
  // The short certificate is kept as the backup, and both the certificate and the key on disk
  // differ from what was there before renewal.
  EXPECT_EQ(slurp(state + "/agent.crt.bak"), slurp(short_));
  EXPECT_NE(slurp(state + "/agent.crt"), slurp(short_));
  EXPECT_NE(slurp(state + "/agent.key"), slurp(state + "/agent.key.bak"));
  EXPECT_EQ(fileMode(state + "/agent.key"), 0600u);
}

TEST_F(AgentTest, ShellSessionEndToEnd) {
  enrollAgent();
  auto c = op();
  c->send(proto::line("shell.open", proto::ShellOpen{"s1", deviceID, "bash", false, "", false}));
  auto opened = c->readType("shell.opened");
  ASSERT_TRUE(opened) << agent->log();
  auto o = base::decodeJson<proto::ShellOpened>(opened->data);
  EXPECT_EQ(o->shell, "bash");
  EXPECT_GT(o->pid, 0);

  // Writes one line to each stream, then exits with status 3.
  std::string cmd = "echo out; echo err 1>&2; exit 3\n";
  c->send(proto::line("shell.stdin", proto::ShellStdin{"s1", base::base64Encode(cmd), false}));
  std::map<std::string, std::string> streams;
  std::optional<proto::ShellExit> exit;
  // Data messages for the two streams may come in any order, so they are gathered by stream name
  // until the exit message arrives.
  while (!exit) {
    auto env = c->read();
    ASSERT_TRUE(env) << agent->log();
    if (env->type == "shell.data") {
      auto d = base::decodeJson<proto::ShellData>(env->data);
      streams[d->stream] += *base::base64Decode(d->data_b64);
    } else if (env->type == "shell.exit") {
      exit = *base::decodeJson<proto::ShellExit>(env->data);
    }
  }
  EXPECT_EQ(streams["stdout"], "out\n");
  EXPECT_EQ(streams["stderr"], "err\n");
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->err, "exit status 3");

  // A shell closed by the operator is killed (the relay has ended the session).
  c->send(proto::line("shell.open", proto::ShellOpen{"s2", deviceID, "", false, "", false}));
  ASSERT_TRUE(c->readType("shell.opened"));
  c->send(proto::line("shell.close", proto::ShellClose{"s2"}));
  EXPECT_TRUE(agent->waitLog("shell session s2 ended (code=-1)")) << agent->log();
  // A second close finds nothing; the session goes on.
  c->send(proto::line("shell.close", proto::ShellClose{"s2"}));
  // The inventory reply to this request shows the duplicate close did not end the operator's
  // session.
  c->send(proto::line("inv.get", proto::InvGet{"s3", deviceID}));
  auto inv = c->readType("inv.data");
  ASSERT_TRUE(inv);
  auto i = base::decodeJson<proto::Inventory>(inv->data);
  EXPECT_EQ(i->session_id, "s3");
  EXPECT_EQ(i->os, "linux");
  EXPECT_FALSE(i->hostname.empty());
  EXPECT_GT(i->cpu_cores, 0);
  EXPECT_GT(i->mem_total_bytes, 0u);

  // The test host has no desktop, so opening a screen session must fail with the agent's error.
  c->send(proto::line("screen.open", proto::ScreenOpen{"s4", deviceID, 0, "", false}));
  auto screen = c->readType("error");
  ASSERT_TRUE(screen);
  EXPECT_TRUE(contains(screen->data, "desktop non disponibile: ")) << screen->data;
}

TEST_F(AgentTest, UploadsAndDownloadsWithDigests) {
  enrollAgent();
  auto c = op();
  TempDir files;
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);

  // Sends the content in 48,000-byte chunks (100,000 bytes = 48,000 + 48,000 + 4,000, so three
  // data messages), then the expected digest. Returns the agent's next reply.
  auto upload = [&](const std::string& sid, const std::string& path, std::uint32_t mode, const std::string& sha,
                    bool corrupt) {
    c->send(proto::line("file.put.open", proto::FilePutOpen{sid, deviceID, path, mode, 0, "", false}));
    EXPECT_TRUE(c->readType("file.put.ready"));
    for (std::size_t at = 0; at < content.size(); at += 48000) {
      std::string b64 = base::base64Encode(content.substr(at, 48000));
      // "!!" is not valid base64, so the first chunk is spoiled; the digest check must then fail
      // and the file must not remain.
      if (corrupt && at == 0) b64 = "!!" + b64;
      c->send(proto::line("file.put.data", proto::FilePutData{sid, b64}));
    }
    c->send(proto::line("file.put.done", proto::FilePutDone{sid, sha}));
    return c->read();
  };

  // The expected digest is sent in upper case yet accepted, and the reply carries it in sha256Hex
  // form.
  std::string upper = sha256Hex(content);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The mode includes the regular-file type bits (0100000); only the permission bits 0755 end up
  // on the file.
  auto ok = upload("u1", files.file("a.bin"), 0100755, upper, false);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->type, "file.put.ok") << ok->data;
  auto okRec = base::decodeJson<proto::FilePutOK>(ok->data);
  EXPECT_EQ(okRec->bytes, 100000);
  EXPECT_EQ(okRec->sha256, sha256Hex(content));
  EXPECT_EQ(slurp(files.file("a.bin")), content);
  EXPECT_EQ(fileMode(files.file("a.bin")), 0755u);

  auto bad = upload("u2", files.file("b.bin"), 0, sha256Hex(content), true);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->type, "error");
  EXPECT_TRUE(contains(bad->data, "checksum mismatch: got ")) << bad->data;
  EXPECT_TRUE(contains(bad->data, "(file discarded)"));
  EXPECT_FALSE(std::filesystem::exists(files.file("b.bin")));

  // 200,000 bytes come as 65,536 × 3 + 3,392.
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  std::ofstream(files.file("big.bin"), std::ios::binary) << big;
  c->send(proto::line("file.get.open", proto::FileGetOpen{"d1", deviceID, files.file("big.bin"), "", false}));
  auto meta = c->readType("file.get.meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(base::decodeJson<proto::FileGetMeta>(meta->data)->size, 200000);
  std::vector<std::size_t> sizes;
  std::string got;
  for (;;) {
    auto env = c->read();
    ASSERT_TRUE(env);
    if (env->type == "file.get.done") {
      EXPECT_EQ(base::decodeJson<proto::FileGetDone>(env->data)->sha256, sha256Hex(big));
      break;
    }
    ASSERT_EQ(env->type, "file.get.data");
    auto chunk = *base::base64Decode(base::decodeJson<proto::FileGetData>(env->data)->data_b64);
    sizes.push_back(chunk.size());
    got += chunk;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(got, big);

  // An operator that acknowledges gets a window: with a window of one chunk,
  // nothing more comes until the chunk before is acknowledged.
  proto::FileGetOpen windowed{.session_id = "d3", .device_id = deviceID, .path = files.file("big.bin"), .window = 1};
  c->send(proto::line("file.get.open", windowed));
  auto wmeta = c->readType("file.get.meta");
  ASSERT_TRUE(wmeta);
  EXPECT_EQ(base::decodeJson<proto::FileGetMeta>(wmeta->data)->window, 1);
  std::string gotWindowed;
  // chunks counts the chunks received so far and is sent as the acknowledgement. For each of the
  // first three chunks, 300 ms must pass with no further data before the ack. After the fourth and
  // last chunk, file.get.done may follow, so no check is made.
  for (std::int64_t chunks = 1;; ++chunks) {
    auto env = c->read();
    ASSERT_TRUE(env);
    if (env->type == "file.get.done") break;
    ASSERT_EQ(env->type, "file.get.data");
    gotWindowed += *base::base64Decode(base::decodeJson<proto::FileGetData>(env->data)->data_b64);
    if (chunks < 4) EXPECT_FALSE(c->read(std::chrono::milliseconds(300))) << "sent past the window";
    c->send(proto::line("file.get.ack", proto::FileGetAck{"d3", chunks}));
  }
  EXPECT_EQ(gotWindowed, big);

  struct Refusal {
    std::string path;
    std::string text;
  };
  // A directory, an empty path and a missing file must each give exactly these error messages.
  for (const auto& r : {Refusal{files.path(), "path is a directory"}, Refusal{"", "empty source path"},
                        Refusal{files.file("missing"), "open for read: open " + files.file("missing") +
                                                           ": no such file or directory"}}) {
    c->send(proto::line("file.get.open", proto::FileGetOpen{"d2", deviceID, r.path, "", false}));
    auto e = c->readType("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(base::decodeJson<proto::ErrorMsg>(e->data)->message, r.text);
  }
}

TEST_F(AgentTest, LostConnectionDeletesAPartialUpload) {
  enrollAgent();
  auto c = op();
  TempDir files;
  std::string path = files.file("partial.bin");
  c->send(proto::line("file.put.open", proto::FilePutOpen{"u1", deviceID, path, 0644, 0, "", false}));
  ASSERT_TRUE(c->readType("file.put.ready"));
  c->send(proto::line("file.put.data", proto::FilePutData{"u1", base::base64Encode(std::string(1000, 'a'))}));
  // Polled because the agent writes the chunk on its own schedule. Exactly 1,000 bytes shows the
  // data arrived before the server stops.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path) && std::filesystem::file_size(path) == 1000; }));
  srv.stop();
  EXPECT_TRUE(agent->waitLog("control channel closed: "));
  // Once the control channel is lost, the agent removes the partial file.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
}

class GuestTest : public AgentTest {
 protected:
  // The fixture starts the agent with the -open flag.
  GuestTest() : AgentFixture({"-open"}) {}
};

TEST_F(GuestTest, AGuestNeedsTheDevicePassword) {
  enrollAgent();
  auto devices = https(srv.enrollPort, "GET", "/api/v1/devices", "", {{"Authorization", "Bearer " + srv.adminToken()}});
  auto doc = base::parseJson(devices.body);
  // A guest addresses the device by its code rather than its ID; the first list entry is the only
  // enrolled device.
  std::string code(doc->as_array().at(0).as_object().at("code").as_string());
  auto guest = operatorLogin(srv.operatorPort, R"({"guest":true})");
  ASSERT_TRUE(guest);

  guest->send(proto::line("shell.open", proto::ShellOpen{"g1", code, "", false, "secret-pass", false}));
  auto refused = guest->readType("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(base::decodeJson<proto::ErrorMsg>(refused->data)->message,
            "password di accesso del dispositivo errata o non configurata");
  EXPECT_TRUE(agent->waitLog("shell rifiutato a un chiamante: password di accesso assente o errata (sessione g1)"));

  // set-access runs as a separate process on the running agent's state directory. The next request
  // then succeeds without restarting the agent.
  auto set = runProcess(VELMORA_BIN, {VELMORA_BIN, "agent", "set-access", "-state", state, "-password", "secret-pass"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "Accesso non vigilato ABILITATO.\n");
  guest->send(proto::line("shell.open", proto::ShellOpen{"g2", code, "", false, "secret-pass", false}));
  auto opened = guest->readType("shell.opened");
  ASSERT_TRUE(opened) << agent->log();
}

}  // namespace
