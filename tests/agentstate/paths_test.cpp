/*
 * Checks the agent's path helpers. They cover where the published code file lies relative to a
 * state directory, how that file is written and read, and the default state directory taken from
 * the environment. They also cover the layout built from two environment variables. EnvVar sets or
 * clears one variable for a scope and restores it on exit, so no test leaks environment changes
 * into another.
 */
#include "agent/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace {

using testsupport::fileMode;
using testsupport::slurp;
using testsupport::TempDir;

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  // The previous value is saved before the change, and a nullopt value unsets the variable. name_
  // keeps the pointer it was given, so that string must outlive the object.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The code file is code.txt in the parent of the state directory, with either separator style. One
// trailing separator is ignored. Doubled separators in the parent stay as written, and a bare name
// gets ./ as its parent.
TEST(CodeFile, LivesInTheParentOfTheStateDirectory) {
  struct Case {
    std::string stateDir, codeFile;
  };
  const Case cases[] = {
      {"C:\\X\\agent", "C:\\X\\code.txt"},
      {"C:\\X\\agent\\", "C:\\X\\code.txt"},
      {"C:\\ProgramData\\Velmora\\agent", "C:\\ProgramData\\Velmora\\code.txt"},
      {"C:\\agent", "C:\\code.txt"},
      {"/var/lib/velmora/agent", "/var/lib/velmora/code.txt"},
      {"/var/lib/velmora/agent/", "/var/lib/velmora/code.txt"},
      {"/var/lib//velmora//agent", "/var/lib//velmora/code.txt"},
      {"/agent", "/code.txt"},
      {"agent", "./code.txt"},
      {"./state/agent", "./state/code.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateDir);
    EXPECT_EQ(agent::codeFileFor(c.stateDir), c.codeFile);
  }
}

// The state directory itself is never created: the code goes to its parent. A trailing slash
// resolves to the same file, and an empty code leaves the previous code in place.
TEST(PublishCode, WritesTheBareCodeAndReplacesIt) {
  TempDir tmp;
  std::string state = tmp.file("agent");
  std::string code = tmp.file("code.txt");

  ASSERT_TRUE(agent::publishCode(state, "123456789012"));
  EXPECT_EQ(slurp(code), "123456789012");
  EXPECT_EQ(fileMode(code), 0644u);

  ASSERT_TRUE(agent::publishCode(state + "/", "987"));
  EXPECT_EQ(slurp(code), "987");

  ASSERT_TRUE(agent::publishCode(state, ""));
  EXPECT_EQ(slurp(code), "987");
}

// A missing file reads as empty, and a trailing line feed is trimmed.
TEST(InstalledCode, TrimmedContentOrEmpty) {
  TempDir tmp;
  EXPECT_EQ(agent::installedCodeAt(tmp.file("code.txt")), "");
  std::ofstream(tmp.file("code.txt")) << "123456789012\n";
  EXPECT_EQ(agent::installedCodeAt(tmp.file("code.txt")), "123456789012");
}

// XDG_CONFIG_HOME wins when set, and HOME/.config is used when it is unset. An empty XDG value
// with no HOME falls back to a directory relative to the working directory.
TEST(DefaultStateDir, FollowsTheUserConfigDirectory) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/cfg");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(agent::defaultStateDir(), "/cfg/Velmora/agent");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(agent::defaultStateDir(), "/home/u/.config/Velmora/agent");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", "");
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(agent::defaultStateDir(), "./velmora-agent-state");
  }
}

// Every path is built from ProgramFiles and ProgramData; the start-menu shortcut also sits under
// ProgramData.
TEST(WindowsPaths, BuiltFromTheEnvironment) {
  EnvVar files("ProgramFiles", "C:\\Program Files");
  EnvVar data("ProgramData", "C:\\ProgramData");
  auto p = agent::windowsPaths();
  EXPECT_EQ(p.installDir, "C:\\Program Files\\Velmora");
  EXPECT_EQ(p.program, "C:\\Program Files\\Velmora\\velmora.exe");
  EXPECT_EQ(p.dataDir, "C:\\ProgramData\\Velmora");
  EXPECT_EQ(p.stateDir, "C:\\ProgramData\\Velmora\\agent");
  EXPECT_EQ(p.serviceConfig, "C:\\ProgramData\\Velmora\\agent\\service.json");
  EXPECT_EQ(p.codeFile, "C:\\ProgramData\\Velmora\\code.txt");
  EXPECT_EQ(p.shortcut, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Velmora.lnk");
  EXPECT_EQ(p.installLog, "C:\\ProgramData\\Velmora\\install.log");
  // The code file the service publishes is the one the application reads.
  EXPECT_EQ(agent::codeFileFor(p.stateDir), p.codeFile);
}

}  // namespace
