// The real `velmora ctl` against the real server, with the test playing the
// device's agent on its control connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "ctl/ctl.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// EVP_Digest fills md and len; the digest comes back as lowercase hex, the form ctl prints and the
// agent replies carry.
std::string sha256Hex(std::string_view b) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Byte i is (i*31+7) mod 251, e.g. 7, 38, 69 for i = 0, 1, 2; the sequence repeats every 251
  // bytes, which does not divide 65536, so each chunk starts at a different point in it.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
  return s;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  // chmod sets the exact mode that the push cases expect to see announced to the agent.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Runs the binary with input on stdin and returns its exit code, stdout and stderr.
ProcessResult ctl(std::vector<std::string> args, const std::string& input = {}) {
  // argv[0] is the binary path and ctl the first argument, as a user would type it.
  std::vector<std::string> argv{VELMORA_BIN, "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(VELMORA_BIN, argv, input);
}

// Runs ctl with its standard error on a pseudo-terminal; returns the exit
// status and everything the terminal received.
std::pair<int, std::string> ctlOnTerminal(std::vector<std::string> args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  std::vector<std::string> argv{VELMORA_BIN, "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    // stdin and stdout go to /dev/null and only stderr to the terminal, so ctl sees a terminal
    // exactly where it writes progress.
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    execv(VELMORA_BIN, av.data());
    // _exit skips the parent's atexit handlers and copied stdio buffers; 127 marks a failed exec.
    _exit(127);
  }
  ::close(slave);
  // The parent closed its copy of the slave above, so once the child exits no slave stays open and
  // the read on master fails, ending the reader.
  std::string seen;
  // Reading runs on its own thread while waitpid blocks, so a full terminal buffer cannot stall
  // the child.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  });
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();  // the read fails once the child's side is gone
  ::close(master);
  // A child ended by a signal reports -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}

// The next envelope of this type from the client, decoded; an empty record
// (and a failure) when it does not come.
template <class T>
T expectRecord(Conn& agent, std::string_view type, std::string* raw = nullptr) {
  // readType waits for the next envelope of that type; raw keeps the undecoded JSON so a case can
  // check exactly which keys were sent.
  auto env = agent.readType(type);
  EXPECT_TRUE(env) << "no " << type;
  if (!env) return T{};
  if (raw) *raw = env->data;
  auto rec = base::decodeJson<T>(env->data);
  EXPECT_TRUE(rec) << env->data;
  return rec ? *rec : T{};
}

void addOperator(const std::string& data) {
  // Runs with the server's data directory and adds an operator account with password-1 that the
  // password logins below use.
  auto r = runServerCommand(
      {"user", "add", "-data", data, "-name", "otto", "-password", "password-1", "-role", "operator"});
  if (r.exitCode != 0) throw std::runtime_error("user add: " + r.err);
}

// Every server here that needs a password login gets the operator account through this hook.
ServerOptions withOperator() {
  ServerOptions opts;
  opts.prepare = addOperator;
  return opts;
}

// Sends rec to ctl as one envelope of the given type.
void reply(Conn& agent, std::string_view type, const auto& rec) { agent.send(proto::line(type, rec)); }

// One server and one enrolled device for the whole suite; each test connects
// the device's agent afresh.
class Ctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Raw pointers for the whole suite: one server start and one enrollment serve every Ctl case,
    // and TearDownTestSuite deletes the device before the server.
    srv_ = new ServerProcess(withOperator());
    dev_ = new Enrolled(enrollDevice(*srv_));
    // The pin is the fingerprint of the server certificate in its data directory, passed with
    // -pin.
    pin_ = pki::Fingerprint(slurp(srv_->dataDir() + "/server.crt"));
  }
  static void TearDownTestSuite() {
    delete dev_;
    delete srv_;
  }

  void SetUp() override {
    // A new agent connection for each case keeps records left by one case from reaching the next;
    // the server log is shown if connecting fails.
    agent_ = connectAgent(srv_->controlPort, *dev_);
    ASSERT_TRUE(agent_) << srv_->log();
  }

  // The operator port on loopback, in the host:port form -server expects.
  std::string addr() const { return "127.0.0.1:" + std::to_string(srv_->operatorPort); }
  // Sub-command, connection flags, then the rest.
  std::vector<std::string> cmd(std::string sub, std::vector<std::string> rest = {}) const {
    // The subcommand must come first, then the connection flags, then the case's own arguments.
    std::vector<std::string> v{std::move(sub), "-server", addr(), "-pin", pin_, "-admin-token", srv_->adminToken(),
                               "-device", dev_->deviceID};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }
  // Runs ctl while side plays the agent on its own thread.
  ProcessResult withAgent(std::vector<std::string> args, const std::function<void(Conn&)>& side,
                          const std::string& input = {}) {
    // The thread captures side and agent_ by reference and is joined before returning, so both
    // outlive it.
    std::thread t([&] { side(*agent_); });
    // ctl runs as a separate process while the thread answers on the agent side.
    auto r = ctl(std::move(args), input);
    t.join();
    return r;
  }

  static inline ServerProcess* srv_ = nullptr;
  static inline Enrolled* dev_ = nullptr;
  static inline std::string pin_;
  // Replaced in each SetUp.
  std::unique_ptr<Conn> agent_;
  // A fresh temporary directory per case for local files.
  TempDir dir_;
};

TEST(CtlUsage, DispatcherAndPreconditions) {
  std::string usage(ctl::usageText());
  // The exact length pins the usage text, so any edit to that text must update this number.
  ASSERT_EQ(usage.size(), 549u);
  // No arguments, and each spelling of help, print the usage to stderr with status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    auto r = ctl(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, usage);
  }
  auto unknown = ctl({"bogus"});
  EXPECT_EQ(unknown.exitCode, 2);
  // An unknown name is quoted, followed by a blank line and the usage.
  EXPECT_EQ(unknown.err, "unknown subcommand \"bogus\"\n\n" + usage);

  // Everything here ends before a connection: port 1 would only refuse.
  TempDir dir;
  std::string missing = dir.file("missing");
  // The checks run in a fixed order. screen fails first, before any flag check. Then come -server
  // and -device, then credentials: -pass without -user fails, while -user alone passes. Then come
  // the address, pin or -insecure, the positional arguments, and finally the local file.
  struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"screen", "-device", "x"}, 1, "screen: non disponibile in questa build\n"},
      {{"shell"}, 1, "required: -server, -device\n"},
      {{"info", "-server", "h", "-admin-token", "t"}, 1, "required: -server, -device\n"},
      {{"shell", "-server", "h", "-device", "d", "-pass", "p"}, 1, "required: -admin-token oppure -user/-pass\n"},
      {{"info", "-server", "::1", "-device", "d", "-admin-token", "t"},
       1,
       "bad -server \"::1\": address ::1: too many colons in address\n"},
      {{"info", "-server", "127.0.0.1:1", "-device", "d", "-user", "u"},
       1,
       "connect: refusing to connect without verification: pass -pin <fingerprint> (or -insecure for a lab)\n"},
      {{"push", "-server", "127.0.0.1:1", "-device", "d", "-insecure", "-admin-token", "t", "only-local"},
       1,
       "usage: velmora-ctl push [flags] <local> <remote>\n"},
      {{"pull", "-server", "127.0.0.1:1", "-device", "d", "-insecure", "-admin-token", "t", "remote"},
       1,
       "usage: velmora-ctl pull [flags] <remote> <local>\n"},
      {{"push", "-server", "127.0.0.1:1", "-device", "d", "-insecure", "-admin-token", "t", missing, "C:\\x"},
       1,
       "open local: open " + missing + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }

  // A flag error prints the flag list with status 2; -h asks for it, status 0.
  auto bad = ctl({"info", "-nope"});
  EXPECT_EQ(bad.exitCode, 2);
  // The subcommand's flag help must follow the error.
  EXPECT_TRUE(contains(bad.err, "flag provided but not defined: -nope\n")) << bad.err;
  EXPECT_TRUE(contains(bad.err, "stampa l'inventario JSON grezzo")) << bad.err;
  // -h on a subcommand is a request, not an error, so the status is 0.
  EXPECT_EQ(ctl({"push", "-h"}).exitCode, 0);
}

// A server of its own: two refusals lock the address out for a while.
TEST(CtlAuth, RefusalsReachTheOperator) {
  // Its own server keeps the lockout away from the shared suite server.
  ServerProcess srv(withOperator());
  std::string pin = pki::Fingerprint(slurp(srv.dataDir() + "/server.crt"));
  std::vector<std::string> base{"info", "-server", "127.0.0.1:" + std::to_string(srv.operatorPort), "-pin", pin,
                                "-device", "ffffffffffffffff"};
  struct {
    std::vector<std::string> creds;
    std::string err;
  } cases[] = {
      // A user without -pass is sent as such.
      {{"-user", "nobody"}, "authentication failed: autenticazione fallita\n"},
      // The account decides alone: a correct token does not save a bad password.
      {{"-user", "otto", "-pass", "nope", "-admin-token", srv.adminToken()},
       "authentication failed: autenticazione fallita\n"},
      {{"-admin-token", srv.adminToken()}, "authentication failed: troppi tentativi, riprova più tardi\n"},
  };
  // Order matters: the first two refusals trigger the lockout, so the third is refused although
  // its admin token is valid.
  for (const auto& c : cases) {
    auto args = base;
    args.insert(args.end(), c.creds.begin(), c.creds.end());
    auto r = ctl(args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The denial must reach the audit, with each attempted user name quoted there.
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "OPERATOR AUTH DENIED remote=127.0.0.1:"); }));
  EXPECT_TRUE(contains(srv.audit(), "user=\"nobody\""));
  EXPECT_TRUE(contains(srv.audit(), "user=\"otto\""));
}

TEST_F(Ctl, OfflineDeviceAndPin) {
  std::string other = "ffffffffffffffff";
  // A device that is not connected fails after authentication with the server's error, even with
  // correct credentials.
  auto info = ctl({"info", "-server", addr(), "-pin", pin_, "-device", other, "-user", "otto", "-pass", "password-1"});
  EXPECT_EQ(info.exitCode, 1);
  EXPECT_EQ(info.err, "[velmora] errore: device not connected: ffffffffffffffff\n");

  // The shell reports a refusal as its own ending.
  auto sh = ctl({"shell", "-server", addr(), "-insecure", "-device", other, "-admin-token", srv_->adminToken()});
  EXPECT_EQ(sh.exitCode, 1);
  // The shell's error starts with a newline, as its session ending does.
  EXPECT_EQ(sh.err, "\n[velmora] errore: device not connected: ffffffffffffffff\n");

  // A pin that does not match is refused, -insecure notwithstanding.
  std::string wrongPin(pin_);
  // Setting the first character to A, or to B when it already is A, always yields a different pin.
  wrongPin[0] = wrongPin[0] == 'A' ? 'B' : 'A';
  auto pinned = ctl({"info", "-server", addr(), "-pin", wrongPin, "-insecure", "-device", other, "-admin-token",
                     srv_->adminToken()});
  EXPECT_EQ(pinned.exitCode, 1);
  // Only the connect prefix of the message is fixed here.
  EXPECT_TRUE(pinned.err.starts_with("connect: ")) << pinned.err;
}

TEST_F(Ctl, ShellRoundTrip) {
  std::string id = dev_->deviceID;
  auto r = withAgent(
      cmd("shell", {"-shell", "bash", "-elevate"}),
      [&](Conn& a) {
        std::string raw;
        auto open = expectRecord<proto::ShellOpen>(a, "shell.open", &raw);
        EXPECT_EQ(open.session_id.size(), 16u);
        // -elevate is sent as true, and the keys come in this order: session_id, device_id, shell,
        // elevate.
        EXPECT_EQ(raw, R"({"session_id":")" + open.session_id + R"(","device_id":")" + id +
                           R"(","shell":"bash","elevate":true})");
        // Pid 42 and the elevation flag from this reply appear in the start banner below.
        reply(a, "shell.opened", proto::ShellOpened{open.session_id, "bash", 42, true});
        // Local input arrives as it was read, then one end-of-input; the
        // session stays open after it.
        auto in = expectRecord<proto::ShellStdin>(a, "shell.stdin");
        EXPECT_EQ(in, (proto::ShellStdin{open.session_id, base::base64Encode(std::string_view("echo hi\n")), false}));
        auto eof = expectRecord<proto::ShellStdin>(a, "shell.stdin");
        EXPECT_EQ(eof, (proto::ShellStdin{open.session_id, "", true}));
        // Binary output with a NUL and 0xff must reach stdout unchanged.
        std::string bin("hi\n\0\xff", 5);
        reply(a, "shell.data", proto::ShellData{open.session_id, "stdout", base::base64Encode(bin)});
        std::string warn = base::base64Encode(std::string_view("warn\n"));
        reply(a, "shell.data", proto::ShellData{open.session_id, "stderr", warn});
        // An empty stream name is written to stdout, as the expected output shows.
        reply(a, "shell.data", proto::ShellData{open.session_id, "", base::base64Encode(std::string_view("x"))});
        // A damaged payload still shows what decoded before the fault.
        reply(a, "shell.data", proto::ShellData{open.session_id, "stdout", "eXk=!!!!"});
        // The remote exit code 3 becomes ctl's own status.
        reply(a, "shell.exit", proto::ShellExit{open.session_id, 3, ""});
      },
      "echo hi\n");
  EXPECT_EQ(r.exitCode, 3);
  // stdout gets the five binary bytes, the x from the unnamed stream, then what decoded before the
  // fault.
  EXPECT_EQ(r.out, std::string("hi\n\0\xffxyy", 8));
  // stderr holds the start banner, the remote stderr stream and the ending line, in arrival order.
  EXPECT_EQ(r.err,
            "[velmora] shell bash avviata su " + id +
                " (pid=42, elevato=true). Ctrl-D o 'exit' per chiudere.\n"
                "warn\n"
                "\n[velmora] sessione terminata (code=3)\n");
}

TEST_F(Ctl, ShellEndsWithTheReasonGiven) {
  auto r = withAgent(cmd("shell"), [&](Conn& a) {
    std::string raw;
    auto open = expectRecord<proto::ShellOpen>(a, "shell.open", &raw);
    // No -shell: the agent chooses; no -elevate: the key is left out.
    EXPECT_EQ(raw, R"({"session_id":")" + open.session_id + R"(","device_id":")" + dev_->deviceID + R"("})");
    // A non-empty reason is appended after the code in the ending line.
    reply(a, "shell.exit", proto::ShellExit{open.session_id, 0, "processo terminato"});
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "\n[velmora] sessione terminata (code=0): processo terminato\n");
}

TEST_F(Ctl, PushStreamsChunksWithDigest) {
  // Sizes 0 and 65537 cover an empty file and one whose second chunk is a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    std::string content = pattern(size), local = dir_.file("up-" + std::to_string(size));
    writeFile(local, content, 0640);
    std::string remote = "C:\\Temp\\dest file.bin";
    std::vector<std::size_t> chunks;
    std::string announced;
    auto r = withAgent(cmd("push", {local, remote}), [&](Conn& a) {
      // The session id comes from the open record, and every reply must carry it.
      auto open = expectRecord<proto::FilePutOpen>(a, "file.put.open");
      EXPECT_EQ(open.path, remote);
      EXPECT_EQ(open.device_id, dev_->deviceID);
      // The 0640 mode set by writeFile is announced as is.
      EXPECT_EQ(open.mode, 0640u);
      EXPECT_EQ(open.size, static_cast<std::int64_t>(size));
      reply(a, "file.put.ready", proto::FilePutReady{open.session_id});
      std::string got;
      // Reads until file.put.done, adding each decoded chunk; any other type fails the assert and
      // ends the lambda.
      for (;;) {
        auto env = a.read();
        if (!env) {
          ADD_FAILURE() << "connection ended";
          return;
        }
        if (env->type == "file.put.data") {
          auto bytes = base::base64Decode(base::decodeJson<proto::FilePutData>(env->data)->data_b64);
          chunks.push_back(bytes->size());
          got += *bytes;
          continue;
        }
        ASSERT_EQ(env->type, "file.put.done");
        announced = base::decodeJson<proto::FilePutDone>(env->data)->sha256;
        break;
      }
      EXPECT_EQ(got, content);
      reply(a, "file.put.ok", proto::FilePutOK{open.session_id, static_cast<std::int64_t>(got.size()), sha256Hex(got)});
    });
    EXPECT_EQ(announced, sha256Hex(content));
    // Chunks are at most 65536 bytes: 65537 bytes go as 65536 and 1, and an empty file sends no
    // data record at all, only done.
    EXPECT_EQ(chunks, (size ? std::vector<std::size_t>{65'536, 1} : std::vector<std::size_t>{}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The success line gives the local path, device:remote, the size and the digest.
    EXPECT_EQ(r.err, "[velmora] caricato " + local + " -> " + dev_->deviceID + ":" + remote + " (" +
                         std::to_string(size) + " byte, sha256=" + sha256Hex(content) + ")\n");
  }
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// On a terminal the transfer shows a progress line, erased before the result.
TEST_F(Ctl, PushShowsProgressOnATerminal) {
  std::string local = dir_.file("up"), content = pattern(65'537);
  writeFile(local, content, 0600);
  // The agent side needs its own thread here because ctlOnTerminal, not withAgent, runs ctl.
  std::thread side([&] {
    auto open = expectRecord<proto::FilePutOpen>(*agent_, "file.put.open");
    reply(*agent_, "file.put.ready", proto::FilePutReady{open.session_id});
    expectRecord<proto::FilePutDone>(*agent_, "file.put.done");
    reply(*agent_, "file.put.ok", proto::FilePutOK{open.session_id, 65'537, sha256Hex(content)});
  });
  auto [code, tty] = ctlOnTerminal(cmd("push", {local, "/tmp/x"}));
  side.join();
  EXPECT_EQ(code, 0) << tty;
  // The file is 65537 bytes, 64.0 KiB to one decimal; after the first 65536-byte chunk the share
  // is 65536/65537, shown as 99%, so the first write is that line, led by \r and with no newline.
  EXPECT_TRUE(tty.starts_with("\r64.0 KiB / 64.0 KiB (99%)  ")) << tty;
  // \r and ESC [K clear the progress line before the result is printed.
  EXPECT_TRUE(contains(tty, "\r\x1b[K[velmora] caricato " + local + " -> ")) << tty;
}

TEST_F(Ctl, PushRefusedOrFailedByTheAgent) {
  std::string local = dir_.file("up");
  writeFile(local, "data", 0600);
  // Refused at the open: nothing of the file is sent.
  auto refused = withAgent(cmd("push", {local, "/etc/x"}), [&](Conn& a) {
    auto open = expectRecord<proto::FilePutOpen>(a, "file.put.open");
    // An error reply in place of file.put.ready refuses the upload, and then nothing arrives for
    // 500 ms, so no data was sent.
    reply(a, "error", proto::ErrorMsg{open.session_id, "open for write: permission denied"});
    EXPECT_FALSE(a.read(500ms));
  });
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "[velmora] upload rifiutato: open for write: permission denied\n");

  auto failed = withAgent(cmd("push", {local, "/tmp/x"}), [&](Conn& a) {
    auto open = expectRecord<proto::FilePutOpen>(a, "file.put.open");
    reply(a, "file.put.ready", proto::FilePutReady{open.session_id});
    expectRecord<proto::FilePutDone>(a, "file.put.done");
    // An error after done, in place of file.put.ok, is reported as a failed upload, not a refused
    // one.
    reply(a, "error", proto::ErrorMsg{open.session_id, "checksum mismatch: got a, expected b (file discarded)"});
  });
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "[velmora] upload fallito: checksum mismatch: got a, expected b (file discarded)\n");
}

// Plays the sending side of a download: meta, the content in 64 KiB chunks,
// then done with the given digest.
void serveDownload(Conn& a, const std::string& remote, const std::string& content, std::uint32_t mode,
                   const std::string& digest) {
  auto open = expectRecord<proto::FileGetOpen>(a, "file.get.open");
  EXPECT_EQ(open.path, remote);
  // Meta carries size and mode before any data.
  reply(a, "file.get.meta", proto::FileGetMeta{open.session_id, static_cast<std::int64_t>(content.size()), mode});
  // Chunk boundaries fall at multiples of 65536; empty content sends meta and then done only.
  for (std::size_t off = 0; off < content.size(); off += 65'536) {
    auto piece = std::string_view(content).substr(off, 65'536);
    reply(a, "file.get.data", proto::FileGetData{open.session_id, base::base64Encode(piece)});
  }
  reply(a, "file.get.done", proto::FileGetDone{open.session_id, digest});
}

TEST_F(Ctl, PullWritesAndChecksTheDigest) {
  struct {
    std::size_t size;
    std::uint32_t mode;
    unsigned wantMode;
    bool upperDigest;
  } cases[] = {{0, 0, 0644, false}, {65'537, 0100600, 0600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = pattern(c.size), local = dir_.file("down-" + std::to_string(c.size));
    std::string digest = sha256Hex(content);
    std::string sent = digest;
    // An uppercase digest from the agent still matches, while the success line shows the locally
    // computed lowercase one.
    if (c.upperDigest)
      for (char& ch : sent) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto r = withAgent(cmd("pull", {"C:\\data.bin", local}),
                       [&](Conn& a) { serveDownload(a, "C:\\data.bin", content, c.mode, sent); });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "[velmora] scaricato " + dev_->deviceID + ":C:\\data.bin -> " + local + " (" +
                         std::to_string(c.size) + " byte, sha256=" + digest + ")\n");
    EXPECT_EQ(slurp(local), content);
    EXPECT_EQ(fileMode(local), c.wantMode);
  }

  // No digest announced: accepted without comparison.
  std::string local = dir_.file("nodigest");
  // An empty digest skips the comparison.
  auto r = withAgent(cmd("pull", {"/x", local}), [&](Conn& a) { serveDownload(a, "/x", "abc", 0644, ""); });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(slurp(local), "abc");
}

TEST_F(Ctl, PullFailures) {
  // A digest that differs: reported, the received bytes stay for inspection.
  std::string local = dir_.file("bad");
  std::string wrong(64, 'a');
  // 64 a characters have the length of a digest but not its value.
  auto mismatch = withAgent(cmd("pull", {"/x", local}), [&](Conn& a) { serveDownload(a, "/x", "abc", 0644, wrong); });
  EXPECT_EQ(mismatch.exitCode, 1);
  // The received bytes stay on disk after a mismatch.
  EXPECT_EQ(mismatch.err, "[velmora] checksum non valido: ottenuto " + sha256Hex("abc") + ", atteso " + wrong + "\n");
  EXPECT_EQ(slurp(local), "abc");

  // Refused: no local file is created.
  std::string never = dir_.file("never");
  auto refused = withAgent(cmd("pull", {"/missing", never}), [&](Conn& a) {
    auto open = expectRecord<proto::FileGetOpen>(a, "file.get.open");
    reply(a, "error", proto::ErrorMsg{open.session_id, "open for read: no such file or directory"});
  });
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "[velmora] download rifiutato: open for read: no such file or directory\n");
  // A refused download leaves no local file.
  EXPECT_FALSE(std::filesystem::exists(never));

  // Broken in the middle, and a chunk that is not base64.
  struct {
    std::string type, data, err;
  } cases[] = {{"error", R"({"message":"disco rimosso"})", "[velmora] download fallito: disco rimosso\n"},
               {"file.get.data", R"({"data_b64":"QUJD*"})",
                "decode chunk: illegal base64 data at input byte 4\n"}};
  // Each case sends meta for 10 bytes and 5 bytes of data, then the broken record; the five bytes
  // stay in the file either way.
  for (const auto& c : cases) {
    auto r = withAgent(cmd("pull", {"/x", dir_.file("partial")}), [&](Conn& a) {
      auto open = expectRecord<proto::FileGetOpen>(a, "file.get.open");
      reply(a, "file.get.meta", proto::FileGetMeta{open.session_id, 10, 0644});
      reply(a, "file.get.data", proto::FileGetData{open.session_id, base::base64Encode(std::string_view("12345"))});
      std::string data = c.data;
      // Inserting at 1, right after the opening brace, makes the session id the first key, so the
      // record belongs to this transfer.
      data.insert(1, R"("session_id":")" + open.session_id + "\",");
      a.sendEnvelope(c.type, data);
    });
    EXPECT_EQ(r.exitCode, 1);
    // The bad base64 is reported at a zero-based offset: its fifth character is byte 4.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(slurp(dir_.file("partial")), "12345");
  }
}

// The fields match the text and JSON expected below; fields not set here keep their defaults,
// which the output must still show.
proto::Inventory sampleInventory(const std::string& sid) {
  proto::Inventory inv;
  inv.session_id = sid;
  inv.collected_utc = "2024-05-01T10:00:00Z";
  inv.hostname = "pc-ufficio";
  inv.os = "windows";
  inv.arch = "amd64";
  inv.cpu_cores = 2;
  inv.mem_total_bytes = 1536;
  inv.agent_ver = "0.1.0";
  inv.disks = {{"C:", "NTFS", 4096, 1024}};
  return inv;
}

TEST_F(Ctl, InfoTextAndJSON) {
  auto side = [&](Conn& a) {
    auto get = expectRecord<proto::InvGet>(a, "inv.get");
    EXPECT_EQ(get.device_id, dev_->deviceID);
    // Other messages of the session before the inventory are skipped.
    a.sendEnvelope("shell.data", R"({"session_id":")" + get.session_id + R"(","stream":"stdout","data_b64":"eA=="})");
    reply(a, "inv.data", sampleInventory(get.session_id));
  };
  auto text = withAgent(cmd("info"), side);
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // 1536 bytes print as 1.5 KiB; the disk has 4096 total and 1024 free, so 3072 used, shown as 3.0
  // KiB of 4.0 KiB and 75%; an unset field leaves a blank in the CPU line.
  EXPECT_EQ(text.out,
            "== Inventario device pc-ufficio ==\n"
            "  rilevato       2024-05-01T10:00:00Z\n"
            "  OS             windows\n"
            "  arch           amd64\n"
            "  CPU             (2 core)\n"
            "  RAM            1.5 KiB totale, 0 B libera\n"
            "  agente         0.1.0\n"
            "  dischi:\n"
            "    C:     3.0 KiB / 4.0 KiB (75% usato) NTFS\n");

  std::string sid;
  auto json = withAgent(cmd("info", {"-json"}), [&](Conn& a) {
    auto get = expectRecord<proto::InvGet>(a, "inv.get");
    // The session id is kept so the expected JSON can include it.
    sid = get.session_id;
    reply(a, "inv.data", sampleInventory(get.session_id));
  });
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The -json output is pretty-printed with keys in alphabetical order, includes zero-valued
  // fields such as mem_free_bytes, and ends with a newline.
  EXPECT_EQ(json.out, "{\n"
                      "  \"agent_ver\": \"0.1.0\",\n"
                      "  \"arch\": \"amd64\",\n"
                      "  \"collected_utc\": \"2024-05-01T10:00:00Z\",\n"
                      "  \"cpu_cores\": 2,\n"
                      "  \"disks\": [\n"
                      "    {\n"
                      "      \"free_bytes\": 1024,\n"
                      "      \"fstype\": \"NTFS\",\n"
                      "      \"mount\": \"C:\",\n"
                      "      \"total_bytes\": 4096\n"
                      "    }\n"
                      "  ],\n"
                      "  \"hostname\": \"pc-ufficio\",\n"
                      "  \"mem_free_bytes\": 0,\n"
                      "  \"mem_total_bytes\": 1536,\n"
                      "  \"os\": \"windows\",\n"
                      "  \"session_id\": \"" +
                          sid + "\"\n}\n");
}

TEST(CtlServerGone, ShellEndsWithStatusOne) {
  // Its own server, because this case stops it.
  ServerProcess srv;
  auto dev = enrollDevice(srv);
  auto agent = connectAgent(srv.controlPort, dev);
  ASSERT_TRUE(agent);
  std::thread side([&] {
    auto open = expectRecord<proto::ShellOpen>(*agent, "shell.open");
    reply(*agent, "shell.opened", proto::ShellOpened{open.session_id, "sh", 1, false});
    // The pause lets ctl enter the session before the server stops.
    std::this_thread::sleep_for(200ms);
    srv.stop();
  });
  auto r = ctl({"shell", "-server", "127.0.0.1:" + std::to_string(srv.operatorPort), "-insecure", "-admin-token",
                srv.adminToken(), "-device", dev.deviceID});
  side.join();
  EXPECT_EQ(r.exitCode, 1);
  // Losing the server mid-session is reported as a closed connection with status 1.
  EXPECT_TRUE(contains(r.err, "\n[velmora] connessione chiusa: ")) << r.err;
}

}  // namespace
