// The recorder against a camera that serves HTTPS only, with a certificate of
// its own that no CA signed: the pin is what lets the recorder trust it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "recorder/Options.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"
#include "tests/support/TlsFiles.h"

using ::testing::HasSubstr;

namespace {

// Covers HTTPS from both ends: the real recorder run against a camsim with a self-made
// certificate, and the option parser's rules for the trust options. The first test gives the
// recorder a pin and neither a CA file nor --insecure, ends it with SIGTERM, and then checks its
// output and the camsim's log. The second needs no camera and calls ParseRecorderOptions directly.
TEST(RecorderHttps, RecordsFromAPinnedCameraOnPort443) {
  peers::TlsFiles Files;
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why, 443, {"--tls", Files.ServerCert(), Files.ServerKey()}))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--https",
                             "--pinnedpubkey", Files.ServerPin(), Camera.Address()});

  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FilesUnder(Drive.Path() + "/Tavistromellevar").empty() &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(Child.Pid, SIGTERM);
  const int Status = ReapChild(Child.Pid, 10000);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);

  EXPECT_EQ(Status, 0);
  const std::vector<std::string> Saved = FilesUnder(Drive.Path() + "/Tavistromellevar");
  ASSERT_FALSE(Saved.empty()) << Err;
  EXPECT_THAT(Out, HasSubstr("Snapshots of https://" + Camera.Address() + " go to "));
  EXPECT_EQ(Err, "");
  // The log shows the request line in plain text, so it came through the TLS channel and was
  // decrypted by the camsim.
  EXPECT_THAT(Camera.Log(), HasSubstr("GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.1\r\n"));
}

TEST(RecorderHttps, TrustOptionsNeedHttpsAndAWellFormedPin) {
  // A SHA-256 hash has 32 bytes, which Base64 writes as 43 characters and one "=". The cases keep
  // the pointer from Pin.c_str(), so Pin must outlive them.
  const std::string Pin = "sha256//" + std::string(43, 'A') + "=";
  struct TCase {
    std::vector<const char*> Args;
    std::string Error;
  };
  const TCase Cases[] = {
      {{"--https", "cam"}, ""},
      {{"--https", "--cacert", "ca.pem", "--pinnedpubkey", Pin.c_str(), "--insecure", "cam"}, ""},
      {{"--insecure", "cam"}, "--cacert, --pinnedpubkey and --insecure need --https"},
      {{"--cacert", "ca.pem", "cam"}, "--cacert, --pinnedpubkey and --insecure need --https"},
      {{"--https", "--pinnedpubkey", "sha256//short=", "cam"},
       "Pinned public key is not sha256//BASE64: sha256//short="},
      {{"--https", "cam", "--cacert"}, "--cacert needs a file"},
  };
  for (const TCase& C : Cases) {
    // The first argument stands for the program name, as in main.
    std::vector<const char*> Argv{"recorder"};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    // Fresh for each case, so that Https set by one case cannot make a later one pass.
    TRecorderOptions Options;
    std::string Error;
    const bool Ok =
        ParseRecorderOptions(static_cast<int>(Argv.size()), Argv.data(), Options, Error);
    EXPECT_EQ(Ok, C.Error.empty()) << C.Args.size();
    EXPECT_EQ(Error, C.Error);
    if (Ok) {
      EXPECT_TRUE(Options.Https);
    }
  }
}

} // namespace
