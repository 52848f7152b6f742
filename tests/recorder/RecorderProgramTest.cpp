// The recorder program as a user runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;

namespace {

TEST(RecorderProgram, HeadlessRecordsEverySecondUntilSigterm) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  TChild Child =
      SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), Camera.Address()});

  // Two files need at most two second boundaries and a little.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FilesUnder(Drive.Path() + "/Tavistromellevar").size() < 2 &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(Child.Pid, SIGTERM);
  const int Status = ReapChild(Child.Pid, 10000);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);

  EXPECT_EQ(Status, 0);
  std::vector<std::string> Files = FilesUnder(Drive.Path() + "/Tavistromellevar");
  ASSERT_GE(Files.size(), 2u) << Err;
  for (const std::string& File : Files)
    EXPECT_THAT(File, ::testing::MatchesRegex("[0-9]{8}/[0-9]{6}\\.jpg")) << File;
  EXPECT_THAT(Out, HasSubstr("go to " + Drive.Path() + "/Tavistromellevar/yyyymmdd/hhnnss.jpg\n"));
  EXPECT_THAT(Out, HasSubstr("Morvainequay影像\n存檔中,檔案位於C:\\Tavistromelle\n"));
  EXPECT_EQ(Err, "");
}

TEST(RecorderProgram, RefusesAHostWithAPortAtStart) {
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "127.0.0.1:8080"});
  const std::string Err = ReadAll(Child.ErrFd, 5000);
  EXPECT_EQ(ReapChild(Child.Pid, 5000), 2);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_THAT(Err, HasSubstr("not a camera host: \"127.0.0.1:8080\""));
}

} // namespace
