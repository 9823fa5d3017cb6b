/*
 * Drives the set-access and disable-access command entry points with flag lists, standard input
 * and standard output. Each test then checks the unattended-access file they leave, through the
 * consent library's verify and enabled queries. Failures are tested as death tests because they
 * end the process with an exit code.
 */
#include "agent/access.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "consent/unattended.hpp"
#include "support/tempdir.hpp"

namespace {

using testsupport::TempDir;

// Output is captured only between the two gtest calls, so anything f prints goes into the returned
// string.
std::string captureStdout(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(AccessCommands, SetThenDisable) {
  TempDir tmp;
  std::string state = tmp.file("state");
  std::string file = state + "/unattended.json";

  // Six bytes of UTF-8 in three characters are enough.
  EXPECT_EQ(captureStdout([&] { agent::setAccessMain({"-state", state, "-password", "èèè"}); }),
            "Accesso non vigilato ABILITATO.\n");
  EXPECT_TRUE(consent::VerifyUnattended(file, "èèè"));

  EXPECT_EQ(captureStdout([&] { agent::disableAccessMain({"-state", state}); }),
            "Accesso non vigilato disabilitato.\n");
  EXPECT_FALSE(consent::UnattendedEnabled(file));
  EXPECT_FALSE(consent::VerifyUnattended(file, "èèè"));
}

TEST(AccessCommands, PasswordFromStandardInputWithoutTheFlag) {
  TempDir tmp;
  std::istringstream in("segreto-stdin\r\n");
  // Swaps cin's buffer so the command reads its password from the string. The trailing CR LF is
  // stripped, as the verify with the bare password shows. The real buffer is put back right after
  // the command runs.
  auto* old = std::cin.rdbuf(in.rdbuf());
  std::string out = captureStdout([&] { agent::setAccessMain({"-state", tmp.path()}); });
  std::cin.rdbuf(old);
  EXPECT_EQ(out, "Accesso non vigilato ABILITATO.\n");
  EXPECT_TRUE(consent::VerifyUnattended(tmp.file("unattended.json"), "segreto-stdin"));
}

TEST(AccessCommandsDeathTest, FailuresAreFatal) {
  TempDir tmp;
  std::string blocked = tmp.file("file");
  std::ofstream(blocked) << "x";

  // A five-character password exits with code 1, and the regex escapes the message's parentheses.
  // An unknown flag exits with code 2 instead.
  EXPECT_EXIT(agent::setAccessMain({"-state", tmp.path(), "-password", "abcde"}), testing::ExitedWithCode(1),
              "password troppo corta \\(min 6 caratteri\\)");
  // The state path lies under a regular file, so the state directory cannot be created.
  EXPECT_EXIT(agent::setAccessMain({"-state", blocked + "/state", "-password", "abcdef"}),
              testing::ExitedWithCode(1), "set-access: ");
  EXPECT_EXIT(agent::disableAccessMain({"-state", blocked + "/state"}), testing::ExitedWithCode(1),
              "disable-access: ");
  EXPECT_EXIT(agent::disableAccessMain({"-nope"}), testing::ExitedWithCode(2), "flag provided but not defined");
  // None of the failing runs left an unattended file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("unattended.json")));
}

}  // namespace
