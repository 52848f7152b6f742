// The recorder with a configuration file, run as a service runs it: several
// cameras in one process, each into its own folder, a hung camera next to
// good ones, a reload by SIGHUP, and a file with a mistake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/rtl/SysUtils.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Seconds of the day of the snapshots in Folder (a camera's store), sorted;
// days before FromDay (yyyymmdd) are not looked at.
std::vector<int64_t> StoredSeconds(const std::string& Folder, const std::string& FromDay = "") {
  std::vector<int64_t> Seconds;
  for (const std::string& F : FilesUnder(Folder)) {
    // yyyymmdd/hhnnss.jpg
    if (F.size() != 19 || F.compare(15, 4, ".jpg") != 0 || F.substr(0, 8) < FromDay)
      continue;
    // Seconds since 1970 of the name (as if UTC): a run that crosses midnight stays in order.
    std::tm T{};
    T.tm_year = std::stoi(F.substr(0, 4)) - 1900;
    T.tm_mon = std::stoi(F.substr(4, 2)) - 1;
    T.tm_mday = std::stoi(F.substr(6, 2));
    T.tm_hour = std::stoi(F.substr(9, 2));
    T.tm_min = std::stoi(F.substr(11, 2));
    T.tm_sec = std::stoi(F.substr(13, 2));
    Seconds.push_back(static_cast<int64_t>(timegm(&T)));
  }
  return Seconds;
}

// Seconds between the first and the last snapshot that got none.
int64_t Gaps(const std::vector<int64_t>& Seconds) {
  int64_t Missing = 0;
  for (size_t i = 1; i < Seconds.size(); ++i)
    Missing += Seconds[i] - Seconds[i - 1] - 1;
  return Missing;
}

bool WaitFor(const std::function<bool()>& Done, int LimitMs) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void Write(const std::string& Path, const std::string& Text) {
  const std::string Temp = Path + ".new";
  std::ofstream(Temp) << Text;
  // Whole or not at all, as an editor saves it: the reload never reads half.
  std::rename(Temp.c_str(), Path.c_str());
}

struct TRun {
  TChild Child;
  std::string Out, Err;
  int Status = -2;
  void Stop() {
    kill(Child.Pid, SIGTERM);
    Status = ReapChild(Child.Pid, 10000);
    Out = ReadAll(Child.OutFd, 1000);
    Err = ReadAll(Child.ErrFd, 1000);
    close(Child.OutFd);
    close(Child.ErrFd);
  }
};

TEST(FleetProgram, EachCameraRecordsIntoItsOwnFolderAndAHungOneHoldsUpNoOther) {
  TCameraProcess A, B, Hung;
  std::string Why;
  if (!A.Start(CurrentTestName() + "a", Why) || !B.Start(CurrentTestName() + "b", Why) ||
      !Hung.Start(CurrentTestName() + "h", Why))
    GTEST_SKIP() << Why;
  Hung.SetFault("silent", 1000);
  TTempDir Dir;
  const std::string Config = Dir.Path() + "/cameras.conf";
  Write(Config, "[defaults]\nstore = store\nmetrics = " + Dir.Path() +
                    "/recorder.prom\n\n[camera front]\nhost = " + A.Address() +
                    "\nkeep-days = 30\n[camera hung]\nhost = " + Hung.Address() +
                    "\n; with a secret in its query\n[camera yard]\nurl = http://" + B.Address() +
                    "/axis-cgi/jpg/image.cgi?resolution=4CIF&pwd=hunter2\n");
  // A day long past in two cameras' folders after yesterday's: only the one
  // with keep-days loses it.
  const std::string Store = Dir.Path() + "/store";
  const TDateTime Yesterday = Now() - 1;
  const std::string Recent = FormatDateTime("yyyy", Yesterday) + FormatDateTime("mm", Yesterday) +
                             FormatDateTime("dd", Yesterday);
  for (const char* Camera : {"front", "yard"})
    for (const std::string& Day : {std::string("20200101"), Recent}) {
      std::filesystem::create_directories(Store + "/" + Camera + "/" + Day);
      std::ofstream(Store + "/" + Camera + "/" + Day + "/120000.jpg") << "earlier picture";
    }
  const std::string Today =
      FormatDateTime("yyyy", Now()) + FormatDateTime("mm", Now()) + FormatDateTime("dd", Now());
  TRun Run;
  Run.Child = SpawnChild({RECORDER_PATH, "--config", Config});
  EXPECT_TRUE(WaitFor(
      [&] {
        return StoredSeconds(Store + "/front", Today).size() >= 4 &&
               StoredSeconds(Store + "/yard", Today).size() >= 4 &&
               !std::filesystem::exists(Store + "/front/20200101");
      },
      12000));
  // The metrics file is written at start and every 10 s; the last one at the end.
  Run.Stop();

  EXPECT_EQ(Run.Status, 0) << Run.Err;
  for (const char* Camera : {"front", "yard"}) {
    const std::vector<int64_t> Seconds = StoredSeconds(Store + "/" + Camera, Today);
    EXPECT_GE(Seconds.size(), 4u) << Camera;
    EXPECT_EQ(Gaps(Seconds), 0) << Camera << " missed seconds while another camera hung";
  }
  EXPECT_TRUE(StoredSeconds(Store + "/hung").empty());
  EXPECT_FALSE(std::filesystem::exists(Store + "/front/20200101")) << "keep-days of its own";
  EXPECT_TRUE(std::filesystem::exists(Store + "/yard/20200101/120000.jpg"));
  EXPECT_THAT(Run.Out, HasSubstr("front: snapshots of http://" + A.Address() + " go to " + Store +
                                 "/front/yyyymmdd/hhnnss.jpg"));
  EXPECT_THAT(Run.Out, HasSubstr("pwd=***"));
  EXPECT_THAT(Run.Out + Run.Err, Not(HasSubstr("hunter2")));
  const std::string Metrics = ReadFileBytes(Dir.Path() + "/recorder.prom");
  EXPECT_THAT(Metrics, HasSubstr("netcam_recorder_snapshots_total{camera=\"hung\"} 0\n"));
  EXPECT_THAT(Metrics, Not(HasSubstr("netcam_recorder_snapshots_total{camera=\"front\"} 0\n")));
  EXPECT_THAT(Metrics, HasSubstr("netcam_recorder_snapshots_total{camera=\"yard\"}"));
  // One HELP line per series, however many cameras.
  const size_t First = Metrics.find("# HELP netcam_recorder_snapshots_total");
  EXPECT_EQ(Metrics.find("# HELP netcam_recorder_snapshots_total", First + 1), std::string::npos);
}

TEST(FleetProgram, AReloadStartsAndStopsCamerasWhileTheOthersMissNoSecond) {
  TCameraProcess A, B;
  std::string Why;
  if (!A.Start(CurrentTestName() + "a", Why) || !B.Start(CurrentTestName() + "b", Why))
    GTEST_SKIP() << Why;
  TTempDir Dir;
  const std::string Config = Dir.Path() + "/cameras.conf";
  const std::string Front =
      "[defaults]\nstore = " + Dir.Path() + "/store\n[camera front]\nhost = " + A.Address() + "\n";
  Write(Config, Front + "[camera gone]\nhost = " + B.Address() + "\n");
  TRun Run;
  Run.Child = SpawnChild({RECORDER_PATH, "--config", Config});
  const std::string Store = Dir.Path() + "/store";
  ASSERT_TRUE(WaitFor([&] { return StoredSeconds(Store + "/gone").size() >= 2; }, 8000));

  // "gone" leaves, "back" comes; "front" is the same and must not notice.
  Write(Config, Front + "[camera back]\nhost = " + B.Address() + "\n");
  kill(Run.Child.Pid, SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return StoredSeconds(Store + "/back").size() >= 2; }, 8000));
  const size_t GoneAfter = StoredSeconds(Store + "/gone").size();

  // A broken file keeps everything as it was.
  Write(Config, Front + "[camera back]\nhost = " + B.Address() + "\nkeep-days = soon\n");
  kill(Run.Child.Pid, SIGHUP);
  const size_t BackBefore = StoredSeconds(Store + "/back").size();
  EXPECT_TRUE(
      WaitFor([&] { return StoredSeconds(Store + "/back").size() >= BackBefore + 2; }, 8000));
  Run.Stop();

  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Gaps(StoredSeconds(Store + "/front")), 0);
  EXPECT_EQ(StoredSeconds(Store + "/gone").size(), GoneAfter) << "a removed camera went on";
  EXPECT_THAT(Run.Err,
              HasSubstr("reloaded " + Config + ": 2 cameras (1 new, 0 changed, 1 removed)"));
  EXPECT_THAT(Run.Err, HasSubstr("not reloaded"));
  EXPECT_THAT(Run.Err, HasSubstr(Config + ":7: "));
}

// The wall clock set back an hour while the cameras sleep (a bad time source
// corrected): they go on at once under the new time, not an hour later.
TEST(FleetProgram, AClockSetBackAnHourDoesNotHoldTheCameras) {
  const char* Faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (access(Faketime, R_OK) != 0)
    GTEST_SKIP() << "no faketime here";
  TCameraProcess A;
  std::string Why;
  if (!A.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  TTempDir Dir;
  const std::string Config = Dir.Path() + "/cameras.conf";
  Write(Config, "[defaults]\nstore = store\n[camera front]\nhost = " + A.Address() + "\n");
  // Read again at every look at the clock, so the test can move it.
  const std::string Clock = Dir.Path() + "/clock";
  std::ofstream(Clock) << "@2026-12-15 20:00:00\n";
  TRun Run;
  // A sanitizer build's runtime wants to be loaded first; here it cannot be.
  Run.Child = SpawnChild({"/usr/bin/env", std::string("LD_PRELOAD=") + Faketime,
                          "FAKETIME_TIMESTAMP_FILE=" + Clock, "FAKETIME_NO_CACHE=1",
                          "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0",
                          RECORDER_PATH, "--config", Config});
  const std::string Folder = Dir.Path() + "/store/front";
  auto InHour = [&](int Hour) {
    const std::vector<int64_t> Seconds = StoredSeconds(Folder);
    return std::count_if(Seconds.begin(), Seconds.end(),
                         [Hour](int64_t S) { return S % 86400 / 3600 == Hour; });
  };
  EXPECT_TRUE(WaitFor([&] { return InHour(20) >= 2; }, 8000));
  Write(Clock, "@2026-12-15 19:00:00\n");
  EXPECT_TRUE(WaitFor([&] { return InHour(19) >= 2; }, 6000))
      << "no picture within seconds of the clock going back";
  Run.Stop();
  EXPECT_EQ(Run.Status, 0) << Run.Err;
}

TEST(FleetProgram, AMistakeInTheFileStopsTheStartWithItsLine) {
  TTempDir Dir;
  const std::string Config = Dir.Path() + "/cameras.conf";
  Write(Config, "[defaults]\nstore = store\n[camera a]\nhost = 127.0.0.1\nspeed = fast\n");
  TChild Child = SpawnChild({RECORDER_PATH, "--config", Config});
  const int Status = ReapChild(Child.Pid, 5000);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);
  EXPECT_EQ(Status, 2);
  EXPECT_THAT(Err, HasSubstr(Config + ":5: "));
  EXPECT_TRUE(FilesUnder(Dir.Path() + "/store").empty()) << "nothing is recorded from a bad file";

  // A file anybody may change would let anybody choose the programs the recorder runs.
  Write(Config, "[defaults]\nstore = store\n[camera a]\nhost = 127.0.0.1\n");
  chmod(Config.c_str(), 0666);
  Child = SpawnChild({RECORDER_PATH, "--config", Config});
  EXPECT_EQ(ReapChild(Child.Pid, 5000), 2);
  EXPECT_THAT(ReadAll(Child.ErrFd, 1000), HasSubstr("chmod o-w " + Config));
  close(Child.OutFd);
  close(Child.ErrFd);
  chmod(Config.c_str(), 0644);

  // The file holds every camera setting: one on the command line beside it is a mistake.
  Child = SpawnChild({RECORDER_PATH, "--config", Config, "--keep-days", "3"});
  EXPECT_EQ(ReapChild(Child.Pid, 5000), 2);
  EXPECT_THAT(ReadAll(Child.ErrFd, 1000), HasSubstr("--config"));
  close(Child.OutFd);
  close(Child.ErrFd);
}

} // namespace
