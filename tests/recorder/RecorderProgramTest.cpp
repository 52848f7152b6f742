// The recorder program as a user runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "recorder/StoreLock.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;

namespace {

// Snapshots and partial files under the store; the store's lock file is not one.
std::vector<std::string> StoreFiles(const std::string& Store) {
  std::vector<std::string> Files = FilesUnder(Store);
  std::erase(Files, StoreLockName);
  return Files;
}

// What came on Fd until Marker appeared (or LimitMs passed).
std::string ReadUntil(int Fd, const std::string& Marker, int LimitMs = 5000) {
  std::string Text;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (Text.find(Marker) == std::string::npos && std::chrono::steady_clock::now() < Deadline)
    Text += ReadAll(Fd, 50);
  return Text;
}

void Close(TChild& Child) {
  close(Child.OutFd);
  close(Child.ErrFd);
}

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
  while (StoreFiles(Drive.Path() + "/Tavistromellevar").size() < 2 &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(Child.Pid, SIGTERM);
  const int Status = ReapChild(Child.Pid, 10000);
  const std::string Out = ReadAll(Child.OutFd, 1000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);

  EXPECT_EQ(Status, 0);
  std::vector<std::string> Files = StoreFiles(Drive.Path() + "/Tavistromellevar");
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

TEST(RecorderProgram, AStoreTakenByAnotherRecorderIsRefused) {
  TTempDir Drive;
  // The camera does not matter here: the first one holds the store while it runs.
  TChild First = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "127.0.0.1"});
  ASSERT_THAT(ReadUntil(First.OutFd, "Tavistromelle\n"), HasSubstr("Tavistromelle\n"));

  TChild Second = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "127.0.0.1"});
  const std::string Err = ReadAll(Second.ErrFd, 5000);
  EXPECT_EQ(ReapChild(Second.Pid, 5000), 2);
  EXPECT_EQ(Err, "recorder: the store " + Drive.Path() +
                     "/Tavistromellevar is in use by another recorder (process " +
                     std::to_string(First.Pid) + ")\n");
  Close(Second);

  kill(First.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(First.Pid, 5000), 0);
  Close(First);
}

TEST(RecorderProgram, UnreachableDisplayFallsBackToHeadless) {
  TTempDir Drive;
  // A display that nothing answers on, and no platform chosen by hand.
  TChild Child =
      SpawnChild({"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=:987",
                  RECORDER_PATH, "--drive-c", Drive.Path(), "127.0.0.1"});
  const std::string Out = ReadUntil(Child.OutFd, "Tavistromelle\n");
  const std::string Err = ReadUntil(Child.ErrFd, "\n");
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 5000), 0);
  Close(Child);
  EXPECT_THAT(Out, HasSubstr("Morvainequay影像\n存檔中,檔案位於C:\\Tavistromelle\n"));
  EXPECT_EQ(Err.substr(0, Err.find('\n') + 1),
            "recorder: cannot open the display \":987\"; running without a window\n");
}

TEST(RecorderProgram, TerminationEndsAStuckCycleAtOnceWithoutLeftovers) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  // A picture every byte of which comes within the read time-out, and the
  // whole of which would take days.
  Camera.SetFault("trickle=2000", 100);
  TTempDir Drive;
  TChild Child =
      SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), Camera.Address()});
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Camera.Log().find("GET /axis") == std::string::npos &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(Camera.Log().find("GET /axis"), std::string::npos);

  kill(Child.Pid, SIGTERM);
  // Far less than the cycle's own deadline: the end does not wait for it.
  EXPECT_EQ(ReapChild(Child.Pid, 2500), 0);
  Close(Child);
  EXPECT_THAT(StoreFiles(Drive.Path() + "/Tavistromellevar"), ::testing::IsEmpty());
}

} // namespace
