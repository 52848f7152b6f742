// The camera login: where the password comes from, and cycles against a
// camsim that asks for Basic or Digest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "recorder/Options.h"
#include "recorder/RecorderLimits.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;

namespace {

// Follows the camera password from option parsing through LoadCameraPassword to the login itself,
// in-process and in the real program. The cycle fixtures start a camsim that demands a login, set
// CameraUser and CameraPassword before the form is made, and count the requests in the camsim's
// log to see how many round trips a login took. CameraUser, CameraPassword and the environment
// variables are shared by the whole process, so the tests that set them also clear them.
void WriteFile(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// Steps on by one character after each hit, so overlapping matches count too.
int Count(const std::string& Text, const std::string& What) {
  int N = 0;
  for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1))
    ++N;
  return N;
}

bool Parse(std::vector<const char*> Args, TRecorderOptions& Options, std::string& Error) {
  // Args is a copy, so the caller's table stays as it was.
  Args.insert(Args.begin(), "recorder");
  return ParseRecorderOptions(static_cast<int>(Args.size()), Args.data(), Options, Error);
}

TEST(RecorderLoginOptions, UserAndPasswordFile) {
  TRecorderOptions Options;
  std::string Error;
  // Both spellings are covered: the value as the next argument and the value after "=".
  ASSERT_TRUE(Parse({"--user", "admin", "--password-file=/run/pw", "cam"}, Options, Error));
  EXPECT_EQ(Options.User, "admin");
  EXPECT_EQ(Options.PasswordFile, "/run/pw");

  // In the second case "cam" is taken as the user name, which leaves no host.
  const struct {
    std::vector<const char*> Args;
    std::string Error;
  } Bad[] = {
      {{"--password-file", "/run/pw", "cam"}, "--password-file needs --user"},
      {{"--user", "cam"}, "no camera host given"},
      {{"--user=", "cam"}, "--user needs a value"},
      {{"--user", "ad\nmin", "cam"}, "--user must not contain control characters"},
      // The value may be the password: it is refused without being repeated.
      {{"--password=t0p-s3cret", "cam"},
       "a password is never taken on the command line; use --password-file FILE or "
       "CAMERA_PASSWORD"},
      {{"--password", "t0p-s3cret", "cam"},
       "a password is never taken on the command line; use --password-file FILE or "
       "CAMERA_PASSWORD"},
  };
  for (const auto& Case : Bad) {
    // Options still holds the user "admin" from the parse above, so the first case also shows that
    // an earlier user does not satisfy --password-file.
    EXPECT_FALSE(Parse(Case.Args, Options, Error)) << Case.Error;
    EXPECT_EQ(Error, Case.Error);
  }
}

// Both variables are cleared before and after each test, so neither the caller's environment nor a
// previous test can supply a password.
class PasswordSources : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("CAMERA_PASSWORD");
    unsetenv("CREDENTIALS_DIRECTORY");
  }
  void TearDown() override { SetUp(); }
  TTempDir Dir;
};

// Sources are added from the weakest to the strongest and the weaker ones stay set, so each new
// password shows which source wins.
TEST_F(PasswordSources, FileThenCredentialThenEnvironment) {
  TRecorderOptions Options;
  Options.User = "admin";
  std::string Password, Error;
  EXPECT_FALSE(LoadCameraPassword(Options, Password, Error));
  EXPECT_THAT(Error, HasSubstr("--user needs a password"));

  setenv("CAMERA_PASSWORD", "from env", 1);
  ASSERT_TRUE(LoadCameraPassword(Options, Password, Error));
  EXPECT_EQ(Password, "from env");

  // The service credential goes before the environment ...
  WriteFile(Dir.Path() + "/camera-password", "from credential\n");
  setenv("CREDENTIALS_DIRECTORY", Dir.Path().c_str(), 1);
  ASSERT_TRUE(LoadCameraPassword(Options, Password, Error));
  EXPECT_EQ(Password, "from credential");

  // ... and the file named on the command line before both. One line end
  // is not part of the password; other blanks are.
  Options.PasswordFile = Dir.Path() + "/pw";
  WriteFile(Options.PasswordFile, " with blanks \r\n");
  ASSERT_TRUE(LoadCameraPassword(Options, Password, Error));
  EXPECT_EQ(Password, " with blanks ");
}

TEST_F(PasswordSources, UnreadableOrOversizedFileIsRefusedWithoutItsContent) {
  TRecorderOptions Options;
  Options.User = "admin";
  std::string Password, Error;
  Options.PasswordFile = Dir.Path() + "/missing";
  EXPECT_FALSE(LoadCameraPassword(Options, Password, Error));
  EXPECT_EQ(Error, "cannot read the password file " + Options.PasswordFile);

  Options.PasswordFile = Dir.Path() + "/big";
  // One byte over the limit is enough to be refused.
  WriteFile(Options.PasswordFile,
            std::string(static_cast<size_t>(RecorderLimits::MaxPasswordFileBytes) + 1, 'x'));
  EXPECT_FALSE(LoadCameraPassword(Options, Password, Error));
  EXPECT_THAT(Error, HasSubstr("larger than"));
  EXPECT_EQ(Error.find("xxx"), std::string::npos);
}

// ---------------------------------------------------------------- cycles

const char* const Snapshot = "GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.1\r\n";

class RecorderLoginCycle : public RecorderCycle, public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    // Appended rather than assigned, so that arguments set by a derived fixture survive, and done
    // before RecorderCycle::SetUp starts the camsim with them. The colon in the password matters
    // for Basic, where the first colon ends the user name.
    Camera.ExtraArgs.insert(Camera.ExtraArgs.end(),
                            {"--auth", GetParam(), "--user", "admin", "--password", "pw:\"1\""});
    CameraUser = "admin";
    CameraPassword = Password;
    RecorderCycle::SetUp();
  }
  void TearDown() override {
    RecorderCycle::TearDown();
    CameraUser.clear();
    CameraPassword.clear();
  }
  // The recorder's side alone: a derived fixture may change it while the camsim keeps expecting
  // the literal given above.
  std::string Password = "pw:\"1\"";
};

// One 401 round trip at the first cycle; every later cycle sends its answer
// straight away.
TEST_P(RecorderLoginCycle, OnlyTheFirstCycleIsAsked) {
  for (int i = 0; i < 3; ++i) {
    Cycle();
    // File names go by the second, so without this step the three pictures would compete for one
    // name.
    Clock += OneSecond;
  }
  EXPECT_EQ(Boxes, std::vector<std::string>{});
  EXPECT_EQ(Files().size(), 3u);
  const std::string Log = Camera.Log();
  // The first cycle sends two requests, one without and one with the login, and the next two send
  // one each: four in all, three of them with the header.
  EXPECT_EQ(Count(Log, Snapshot), 4) << Log;
  EXPECT_EQ(Count(Log, "\r\nAuthorization: "), 3) << Log;
}

INSTANTIATE_TEST_SUITE_P(Schemes, RecorderLoginCycle,
                         ::testing::Values("basic", "digest-md5", "digest-sha256"));

class RecorderWrongLogin : public RecorderLoginCycle {
protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies it into CameraPassword.
    Password = "wrong";
    RecorderLoginCycle::SetUp();
  }
};

TEST_P(RecorderWrongLogin, FailsTheCycleWith401AndNoFile) {
  Cycle();
  EXPECT_EQ(Files(), std::vector<std::string>{});
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_THAT(Boxes[0], HasSubstr("401"));
  EXPECT_EQ(Boxes[0].find("wrong"), std::string::npos);
  // Asked, answered, refused: no third try.
  EXPECT_EQ(Count(Camera.Log(), Snapshot), 2);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RecorderWrongLogin, ::testing::Values("digest-md5"));

// A camera whose nonces serve two requests: the third cycle is told its nonce
// is stale and logs in again with the new one, without a failure.
class RecorderStaleNonce : public RecorderLoginCycle {
protected:
  void SetUp() override {
    // Must come before the base SetUp, which adds the login arguments behind these and starts the
    // camsim.
    Camera.ExtraArgs = {"--nonce-uses", "2"};
    RecorderLoginCycle::SetUp();
  }
};

TEST_P(RecorderStaleNonce, StaleNonceIsRenewedWithinTheCycle) {
  for (int i = 0; i < 3; ++i) {
    Cycle();
    Clock += OneSecond;
  }
  EXPECT_EQ(Boxes, std::vector<std::string>{});
  EXPECT_EQ(Files().size(), 3u);
  // The first cycle takes two requests, the second one, which uses up the nonce, and the third two
  // again, the stale answer and the renewed login: 2 + 1 + 2 = 5.
  EXPECT_EQ(Count(Camera.Log(), Snapshot), 5);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RecorderStaleNonce, ::testing::Values("digest-sha256"));

TEST(RecorderProgramLogin, PasswordFromTheEnvironmentIsNeverShown) {
  TCameraProcess Camera;
  Camera.ExtraArgs = {"--auth", "digest-sha256", "--user", "admin", "--password", "t0p-s3cret"};
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  // The child inherits its environment when it is spawned, so the variable is set before that and
  // removed right after, out of reach of later tests.
  setenv("CAMERA_PASSWORD", "t0p-s3cret", 1);
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--user",
                             "admin", Camera.Address()});
  unsetenv("CAMERA_PASSWORD");
  // One snapshot is enough to show the login worked.
  for (int i = 0; i < 500 && FilesUnder(Drive.Path() + "/Tavistromellevar").empty(); ++i)
    usleep(20 * 1000);
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_FALSE(FilesUnder(Drive.Path() + "/Tavistromellevar").empty()) << Err;
  // Both streams are searched, as the password could slip into a normal message as well as an
  // error.
  EXPECT_EQ((Out + Err).find("t0p-s3cret"), std::string::npos);
}

} // namespace
