// The recorder program telling its --on-event program that the camera went
// down and came back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Runs the real recorder against a camsim with a shell script as its hook, which appends a line
// with the event, the camera and the picture path to a file. The test makes the camera fail for a
// while, polls that file until the "up" line is there, then ends the recorder and checks both
// lines and the metrics file. ReadText gives an empty string for a file that does not exist yet,
// so polling may begin before the hook has run.
std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(RecorderAlerts, CameraDownAndUpRunTheHookWithTheLastPicture) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  const std::string Events = Drive.Path() + "/events";
  const std::string Hook = Drive.Path() + "/hook";
  // The temporary stream closes the script at the end of this statement; a script still open for
  // writing could not be executed.
  std::ofstream(Hook) << "#!/bin/sh\necho \"$1 $NETCAM_CAMERA $NETCAM_PICTURE\" >>" << Events
                      << "\n";
  std::filesystem::permissions(Hook, std::filesystem::perms::owner_all);
  const std::string Metrics = Drive.Path() + "/recorder.prom";
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--on-event",
                             Hook, "--down-after", "2", "--metrics", Metrics, Camera.Address()});
  auto WaitFor = [](const std::function<bool()>& Done, int Seconds) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done() && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked once more after the loop, so a condition met just at the deadline still counts.
    return Done();
  };
  const std::string Store = Drive.Path() + "/Tavistromellevar";
  EXPECT_TRUE(WaitFor([&] { return FilesUnder(Store).size() >= 1; }, 5));
  // Three seconds of errors: down after two, up with the next picture.
  Camera.SetFault("500", 3);
  EXPECT_TRUE(WaitFor([&] { return ReadText(Events).find("up ") != std::string::npos; }, 10));
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);

  // The order of the lines is part of the check: down first, then up. A missing line leaves its
  // string empty and fails the match.
  std::istringstream Lines(ReadText(Events));
  std::string Down, Up;
  std::getline(Lines, Down);
  std::getline(Lines, Up);
  const std::string Picture = Store + "/[0-9]{8}/[0-9]{6}\\.jpg";
  EXPECT_THAT(Down, MatchesRegex("down " + Camera.Address() + " " + Picture)) << Err;
  EXPECT_THAT(Up, MatchesRegex("up " + Camera.Address() + " " + Picture));
  // The path is what follows the last space of the line.
  EXPECT_TRUE(std::filesystem::exists(Down.substr(Down.rfind(' ') + 1)));
  EXPECT_THAT(ReadText(Metrics),
              HasSubstr("netcam_recorder_up{camera=\"" + Camera.Address() + "\"} 1\n"));
}

} // namespace
