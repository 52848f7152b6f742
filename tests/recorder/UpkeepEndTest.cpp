// The counters of the recorder program against what really happened: seconds
// a slow camera costs, and the metrics file at a forced end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;

namespace {

// Searches the whole text after each short read, so a marker split over two reads is still found.
// On a timeout it returns what has come so far, and the caller's own check then fails with that
// text shown.
std::string ReadUntil(int Fd, const std::string& Marker, int LimitMs) {
  std::string Text;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (Text.find(Marker) == std::string::npos && std::chrono::steady_clock::now() < Deadline)
    Text += ReadAll(Fd, 50);
  return Text;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& Text, const std::string& What) {
  size_t N = 0;
  for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1))
    ++N;
  return N;
}

// The value of a camera's series in the metrics file; -1 when missing.
long long Series(const std::string& Text, const std::string& Name) {
  std::smatch M;
  // The newline before the name keeps a longer name with the same ending from matching. The one
  // after the digits makes the value a whole number: "1.5" gives -1.
  if (!std::regex_search(Text, M, std::regex("\n" + Name + "\\{camera=\"[^\"]*\"\\} ([0-9]+)\n")))
    return -1;
  return std::stoll(M[1]);
}

size_t Snapshots(const std::string& Drive) {
  size_t N = 0;
  // The length test keeps the subtraction from wrapping on short names. A file still being
  // written, such as 100000.jpg.tmp, does not end in .jpg and is not counted.
  for (const std::string& F : FilesUnder(Drive + "/Tavistromellevar"))
    N += F.size() > 4 && F.compare(F.size() - 4, 4, ".jpg") == 0;
  return N;
}

TEST(RecorderCounters, ASlowCameraCostsSecondsThatAreCountedAndSaid) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  // An answer that takes longer than the one-second beat makes the recorder miss seconds.
  Camera.SetFault("delay=1200", 1000);
  TTempDir Drive;
  const std::string Metrics = Drive.Path() + "/recorder.prom";
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--metrics",
                             Metrics, Camera.Address()});
  // The report line ends in "s" and a newline, so reading stops once the first report is complete.
  const std::string Err = ReadUntil(Child.ErrFd, "s\n", 8000);
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 5000), 0);
  // The pipes stay open until the program has ended, so its last output cannot hit a closed pipe.
  close(Child.OutFd);
  close(Child.ErrFd);
  // The pattern has to cover the whole text, so it also shows that nothing else was written before
  // the report. The number of seconds is left open because it depends on the machine's load.
  EXPECT_THAT(Err, ::testing::MatchesRegex(
                       "[-0-9 :]+ recorder: [0-9]+ seconds? skipped since the last report: a "
                       "snapshot cycle took up to 1\\.[0-9] s\n"));
  // Read after the program has ended, when the file no longer changes. A missing series gives -1
  // and fails here as well.
  EXPECT_GE(Series(ReadFileBytes(Metrics), "netcam_recorder_skipped_seconds_total"), 1);
}

TEST(RecorderCounters, AForcedEndLeavesTheMetricsTrue) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  const std::string Metrics = Drive.Path() + "/recorder.prom";
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--metrics",
                             Metrics, Camera.Address()});
  // One deadline covers both waits below, so a slow start leaves less time for the second.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (Snapshots(Drive.Path()) < 2 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Then a cycle too stuck to be waited for at the end.
  Camera.SetFault("trickle=2000", 100);
  // Counted after the fault is set, so the further request waited for below is one made under the
  // fault.
  const size_t Asked = Count(Camera.Log(), "GET /axis");
  while (Count(Camera.Log(), "GET /axis") == Asked && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(Child.Pid, SIGTERM);
  // The limit is half that of the slow camera test: the program has to leave without waiting for
  // the stuck cycle to finish.
  EXPECT_EQ(ReapChild(Child.Pid, 2500), 0);
  close(Child.OutFd);
  close(Child.ErrFd);
  // Counted once the program is gone, so no picture can still arrive between this count and the
  // reading of the metrics.
  const size_t Stored = Snapshots(Drive.Path());
  // Stops the test if the first wait ran out; with nothing stored, the comparison would prove
  // little.
  ASSERT_GE(Stored, 2u);
  EXPECT_EQ(Series(ReadFileBytes(Metrics), "netcam_recorder_snapshots_total"),
            static_cast<long long>(Stored));
}

// The clock 40 days ahead from the start (a bad real-time clock at boot):
// the store recorded until today stays whole.
TEST(RecorderCounters, AClockFortyDaysAheadRemovesNothingByAge) {
  // The library itself, not its wrapper program, which would not pass the
  // end signal on.
  const char* Faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (access(Faketime, R_OK) != 0)
    GTEST_SKIP() << "no faketime here";
  TTempDir Drive;
  const std::string Store = Drive.Path() + "/Tavistromellevar";
  auto DayName = [](TDateTime D) {
    return FormatDateTime("yyyy", D) + FormatDateTime("mm", D) + FormatDateTime("dd", D);
  };
  // A TDateTime counts days, so subtracting 5 goes back five days. Only the child's clock is
  // shifted: to it these days are 40 and 45 days old, both past the 30 it is told to keep.
  const std::string Today = DayName(Now()), Earlier = DayName(Now() - 5);
  for (const std::string& D : {Today, Earlier}) {
    std::filesystem::create_directories(Store + "/" + D);
    std::ofstream(Store + "/" + D + "/120000.jpg") << "picture";
  }
  // A sanitizer build's runtime wants to be loaded first; here it cannot be.
  TChild Child = SpawnChild({"/usr/bin/env", std::string("LD_PRELOAD=") + Faketime, "FAKETIME=+40d",
                             "ASAN_OPTIONS=verify_asan_link_order=0", RECORDER_PATH, "--headless",
                             "--drive-c", Drive.Path(), "--keep-days", "30", "127.0.0.1"});
  // This is the end of the message about held removal, so the decision has been made before the
  // program is stopped.
  const std::string Err = ReadUntil(Child.ErrFd, "24 hours\n", 8000);
  kill(Child.Pid, SIGTERM);
  EXPECT_EQ(ReapChild(Child.Pid, 5000), 0);
  close(Child.OutFd);
  close(Child.ErrFd);
  // Looks for a part of the text only, since the preloaded library or a runtime may print lines of
  // its own.
  EXPECT_THAT(Err, HasSubstr(": the newest day in the store, " + Today +
                             ", lies 40 days back, past the age limit (a clock running ahead, or "
                             "a long pause); age-based removal held until the clock has been "
                             "steady for 24 hours\n"));
  EXPECT_TRUE(std::filesystem::exists(Store + "/" + Today + "/120000.jpg"));
  EXPECT_TRUE(std::filesystem::exists(Store + "/" + Earlier + "/120000.jpg"));
}

} // namespace
