// The upkeep options, and the recorder program with all of its upkeep on:
// ready and watchdog datagrams, an old day removed, the metrics file written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "recorder/Options.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace fs = std::filesystem;

namespace {

// Runs a table of command lines through the parser, with values given both as a separate argument
// and after an equals sign.
TEST(UpkeepOptions, Parse) {
  struct TCase {
    std::vector<const char*> Args;
    // Part of the expected message is enough.
    std::string Error; // empty: accepted
    int KeepDays;
    // 0 stands for an option that was not given.
    uint64_t MinFreeBytes;
    std::string Metrics;
  };
  // Sizes use binary units: 2G is 2 << 30 = 2147483648 bytes and 500M is 500 << 20 = 524288000. In
  // the row with a lone percent sign, 10 is taken as the size, the sign becomes the host and cam
  // is then one host too many. After a bare double dash, --keep-days is read as a host and
  // refused.
  const TCase Cases[] = {
      {{"cam"}, "", 0, 0, ""},
      {{"--keep-days", "30", "--min-free", "2G", "--metrics", "/m.prom", "cam"},
       "",
       30,
       2ull << 30,
       "/m.prom"},
      {{"--keep-days=7", "--min-free=500M", "--metrics=m.prom", "cam"},
       "",
       7,
       500ull << 20,
       "m.prom"},
      {{"--keep-days", "0", "cam"}, "--keep-days needs a whole number", 0, 0, ""},
      {{"--keep-days", "x", "cam"}, "--keep-days needs a whole number", 0, 0, ""},
      {{"--keep-days", "36501", "cam"}, "--keep-days needs a whole number", 0, 0, ""},
      {{"--keep-days"}, "--keep-days needs a whole number", 0, 0, ""},
      {{"--min-free", "10", "%", "cam"}, "only one camera host", 0, 0, ""},
      {{"--min-free", "lots", "cam"}, "--min-free needs a size", 0, 0, ""},
      {{"--metrics=", "cam"}, "--metrics needs a file", 0, 0, ""},
      {{"--", "--keep-days"}, "not a camera host", 0, 0, ""},
  };
  for (const TCase& C : Cases) {
    // The parser takes its arguments as main does, so the program's name has to fill the first
    // place.
    std::vector<const char*> Argv{"recorder"};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    TRecorderOptions O;
    std::string Error;
    const bool Ok = ParseRecorderOptions(static_cast<int>(Argv.size()), Argv.data(), O, Error);
    // The first argument labels a failure, so the failing row can be found.
    const std::string Shown = Argv.size() > 1 ? Argv[1] : "";
    if (!C.Error.empty()) {
      EXPECT_FALSE(Ok) << Shown;
      EXPECT_THAT(Error, HasSubstr(C.Error)) << Shown;
      // After a refusal the options are not looked at; their values then carry no promise.
      continue;
    }
    // A fatal check: when a good row is refused, the rows after it are not run.
    ASSERT_TRUE(Ok) << Shown << ": " << Error;
    EXPECT_EQ(O.Upkeep.KeepDays, C.KeepDays) << Shown;
    // An absent minimum is compared as 0, which keeps the row for a bare host simple.
    EXPECT_EQ(O.Upkeep.MinFree ? O.Upkeep.MinFree->Bytes : 0, C.MinFreeBytes) << Shown;
    EXPECT_EQ(O.Upkeep.MetricsFile, C.Metrics) << Shown;
  }
}

// Every datagram that arrives on an abstract socket, until LimitMs passes
// without one or Until is seen.
std::vector<std::string> Datagrams(int Fd, const std::string& Until, int LimitMs) {
  std::vector<std::string> Out;
  // The limit counts from the start of the call, and a datagram that arrives does not extend it.
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (std::chrono::steady_clock::now() < End) {
    pollfd P{Fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is looked at again while nothing comes.
    if (poll(&P, 1, 50) != 1)
      continue;
    char Buffer[256];
    const ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
    // A failed or empty read adds nothing, and the loop goes on until the deadline.
    if (N > 0)
      Out.emplace_back(Buffer, static_cast<size_t>(N));
    if (!Out.empty() && Out.back() == Until)
      break;
  }
  return Out;
}

// The socket, the store and the old day are all in place before the program starts, so its first
// message and its first look at the store are both caught.
TEST(UpkeepProgram, ServiceRecorderNotifiesRemovesOldDaysAndWritesMetrics) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  TTempDir Drive;
  const std::string Store = Drive.Path() + "/Tavistromellevar";
  fs::create_directories(Store + "/20000101");
  // The single picture of this day is what the log line and the removed files counter, both
  // expected to say 1, refer to.
  std::ofstream(Store + "/20000101/120000.jpg") << "old";
  // Recorded into until yesterday: the clock is no reason to hold removal.
  const std::string Yesterday = FormatDateTime("yyyy", Now() - 1) +
                                FormatDateTime("mm", Now() - 1) + FormatDateTime("dd", Now() - 1);
  fs::create_directories(Store + "/" + Yesterday);
  std::ofstream(Store + "/" + Yesterday + "/120000.jpg") << "recent";
  std::ofstream(Store + "/camera.txt") << "not ours";
  const std::string Metrics = Drive.Path() + "/recorder.prom";

  // The leading @ is how NOTIFY_SOCKET writes an abstract socket. The process id keeps test
  // programs that run side by side apart.
  const std::string Name = "@netcam-upkeep-test-" + std::to_string(getpid());
  const int Sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  // The first byte of the path stays zero, which makes the address abstract; the name without its
  // @ follows it.
  std::memcpy(A.sun_path + 1, Name.data() + 1, Name.size() - 1);
  // An abstract name is as long as the address length says, with no ending zero. The @ counts for
  // the leading zero byte, so the size of Name fits exactly; the size of the whole structure would
  // bind another name.
  ASSERT_EQ(bind(Sink, reinterpret_cast<sockaddr*>(&A),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size())),
            0);
  // A watchdog of 0.3 s: every cycle pings it.
  setenv("NOTIFY_SOCKET", Name.c_str(), 1);
  setenv("WATCHDOG_USEC", "300000", 1);
  TChild Child = SpawnChild({RECORDER_PATH, "--headless", "--drive-c", Drive.Path(), "--keep-days",
                             "1", "--metrics", Metrics, Camera.Address()});
  // The child has its copy of the environment by now. Programs started by later tests must not
  // inherit these settings.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");

  // Ready at once, then a ping from each of two cycles.
  std::vector<std::string> Got;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::count(Got.begin(), Got.end(), "WATCHDOG=1") < 3 &&
         std::chrono::steady_clock::now() < Deadline) {
    // Returns at each ping, so the count in the loop condition is brought up to date after every
    // one.
    std::vector<std::string> More = Datagrams(Sink, "WATCHDOG=1", 200);
    Got.insert(Got.end(), More.begin(), More.end());
  }
  kill(Child.Pid, SIGTERM);
  const int Status = ReapChild(Child.Pid, 10000);
  // Datagrams stay queued in the socket after their sender has ended. Pings sent before the stop
  // are collected here too, which is why only the last entry is compared.
  std::vector<std::string> Last = Datagrams(Sink, "STOPPING=1", 2000);
  close(Sink);
  const std::string Err = ReadAll(Child.ErrFd, 1000);
  close(Child.OutFd);
  close(Child.ErrFd);

  EXPECT_EQ(Status, 0);
  ASSERT_FALSE(Got.empty());
  EXPECT_EQ(Got[0], "READY=1");
  EXPECT_GE(std::count(Got.begin(), Got.end(), "WATCHDOG=1"), 3);
  // Calling back on an empty vector is undefined, so this check has to be fatal.
  ASSERT_FALSE(Last.empty());
  EXPECT_EQ(Last.back(), "STOPPING=1");

  EXPECT_FALSE(fs::exists(Store + "/20000101"));
  // A file the recorder did not write has to survive the cleaning and be named in the log.
  EXPECT_TRUE(fs::exists(Store + "/camera.txt"));
  EXPECT_THAT(Err, MatchesRegex("(.*\n)?[-0-9 :]+ [^ ]+: left in the store, not written by the "
                                "recorder: camera.txt\n.*"));
  EXPECT_THAT(Err, HasSubstr(": removed day 20000101: 1 snapshot (older than 1 day)\n"));

  const std::string Text = ReadFileBytes(Metrics);
  // The total must not be 0, but its exact value depends on how many cycles ran.
  EXPECT_THAT(Text, MatchesRegex("(.|\n)*\nnetcam_recorder_snapshots_total\\{camera=\"" +
                                 Camera.Address() + "\"\\} [1-9][0-9]*\n(.|\n)*"));
  // The newline after the 1 keeps 10 or 12 from passing.
  EXPECT_THAT(Text, HasSubstr("netcam_recorder_retention_removed_files_total{camera=\"" +
                              Camera.Address() + "\"} 1\n"));
}

} // namespace
