// The --on-event program: started without a shell beside the loop, told the
// event, ended when it overruns, its failures reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recorder/EventHook.h"
#include "tests/support/TempDir.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);)
    Out.push_back(L);
  return Out;
}

class EventHookTest : public ::testing::Test {
protected:
  testsupport::TempDir Dir{"eventhook"};
  std::mutex ReportLock;
  std::vector<std::string> Reported;

  // An executable shell script in Folder (under the test's folder).
  std::string Script(const std::string& Folder, const std::string& Body) {
    const fs::path Path = fs::path(Dir.Path()) / Folder / "hook";
    fs::create_directories(Path.parent_path());
    std::ofstream(Path) << "#!/bin/sh\n" << Body;
    fs::permissions(Path, fs::perms::owner_all);
    return Path.string();
  }
  std::unique_ptr<TEventHook> Hook(const std::string& Program, int TimeoutMs = 5000) {
    auto H = std::make_unique<TEventHook>(Program);
    H->TimeoutMs = TimeoutMs;
    H->Output = [this](const std::string& Line) {
      std::lock_guard<std::mutex> L(ReportLock);
      Reported.push_back(Line);
    };
    return H;
  }
  static TAlertEvent Event(const std::string& Name, const std::string& Message = "m") {
    return {Name, "cam.example", "2026-12-15T14:32:05", Message, "/store/20261215/143204.jpg"};
  }
};

TEST_F(EventHookTest, ProgramGetsTheEventWithoutAShellAndNothingElseOfTheRecorder) {
  // A folder name a shell would run commands from; an open descriptor the
  // recorder holds (its store lock, say) that the hook must not inherit.
  const std::string Folder = "a b;touch pwned";
  const int Held = ::open((Dir.Path() + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(Held, 0);
  const std::string Program = Script(
      Folder, "out=\"$(dirname \"$0\")/got\"\n"
              "printf '%s\\n' \"$#\" \"$1\" \"$NETCAM_EVENT\" \"$NETCAM_CAMERA\" \"$NETCAM_SINCE\" "
              "\"$NETCAM_MESSAGE\" \"$NETCAM_PICTURE\" >\"$out\"\n"
              "[ -e /proc/$$/fd/" +
                  std::to_string(Held) +
                  " ] && echo inherited >>\"$out\"\n"
                  "read line && echo stdin >>\"$out\"\n"
                  "exit 0\n");
  ::setenv("NETCAM_MESSAGE", "left from before", 1);
  EXPECT_EQ(FindHookProgram(Program), Program);
  auto H = Hook(Program);
  H->Run(Event("down", "no picture; $(touch pwned2)\nsecond line"));
  H->Drain();
  ::unsetenv("NETCAM_MESSAGE");
  ::close(Held);
  EXPECT_THAT(Lines(ReadText(Dir.Path() + "/" + Folder + "/got")),
              ElementsAre("1", "down", "down", "cam.example", "2026-12-15T14:32:05",
                          "no picture; $(touch pwned2) second line", "/store/20261215/143204.jpg"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(Dir.Path() + "/pwned"));
  EXPECT_THAT(Reported, IsEmpty());
}

TEST_F(EventHookTest, FailedRunsAreReportedOnceEachWithStatusAndStandardError) {
  const std::string Failing =
      Script("failing", "echo \"curl: (7) Failed to connect\" >&2\necho fine\nexit 3\n");
  const std::string NotAProgram = (fs::path(Dir.Path()) / "garbage").string();
  std::ofstream(NotAProgram) << "\x7f"
                                "ELF nonsense";
  fs::permissions(NotAProgram, fs::perms::owner_all);
  struct TCase {
    std::string Program;
    std::string Report;
  };
  const TCase Cases[] = {
      {Failing, "event hook " + Failing +
                    " \"store\" failed with exit status 3; standard error: curl: (7) Failed to "
                    "connect"},
      {NotAProgram,
       "event hook " + NotAProgram + " \"store\" could not be started: Exec format error"},
      {Script("ok", "exit 0\n"), ""},
  };
  for (const TCase& C : Cases) {
    Reported.clear();
    auto H = Hook(C.Program);
    H->Run(Event("store"));
    H->Drain();
    if (C.Report.empty())
      EXPECT_THAT(Reported, IsEmpty());
    else
      EXPECT_THAT(Reported, ElementsAre(C.Report));
  }
}

TEST_F(EventHookTest, RunReturnsAtOnceAndEventsRunInTheirOrder) {
  // The second event's program leaves a child holding its standard error:
  // the run is over when the program is, not when the pipe closes.
  const std::string Program = Script("slow", "sleep 0.3\n"
                                             "echo \"$1\" >>\"$(dirname \"$0\")/order\"\n"
                                             "[ \"$1\" = up ] && (sleep 3 >&2 &)\n"
                                             "exit 0\n");
  auto H = Hook(Program);
  const auto Start = Clock::now();
  H->Run(Event("down"));
  H->Run(Event("up"));
  EXPECT_LT(Clock::now() - Start, std::chrono::milliseconds(100));
  H->Drain();
  EXPECT_LT(Clock::now() - Start, std::chrono::milliseconds(2500));
  EXPECT_THAT(Lines(ReadText(Dir.Path() + "/slow/order")), ElementsAre("down", "up"));
  EXPECT_THAT(Reported, IsEmpty());
}

TEST_F(EventHookTest, ProgramRunningTooLongIsEndedWithWhatItStarted) {
  const std::string Program =
      Script("hang", "sleep 30 &\necho $! >\"$(dirname \"$0\")/child\"\necho hanging >&2\n"
                     "sleep 30\n");
  auto H = Hook(Program, 300);
  const auto Start = Clock::now();
  H->Run(Event("down"));
  H->Drain();
  EXPECT_LT(Clock::now() - Start, std::chrono::milliseconds(2500));
  EXPECT_THAT(Reported, ElementsAre("event hook " + Program +
                                    " \"down\" ran longer than 0.3 s and was ended; standard "
                                    "error: hanging"));
  // The child it left in the background is gone too (or a zombie about to be reaped).
  const std::string Child = ReadText(Dir.Path() + "/hang/child");
  ASSERT_FALSE(Child.empty());
  const pid_t Pid = std::stoi(Child);
  bool Gone = false;
  for (int I = 0; I < 100 && !Gone; ++I) {
    const std::string Stat = ReadText("/proc/" + std::to_string(Pid) + "/stat");
    Gone = Stat.empty() || Stat.find(") Z") != std::string::npos;
    if (!Gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Gone);
}

TEST_F(EventHookTest, ProgramIsFoundOnThePathOrRefused) {
  EXPECT_THAT(FindHookProgram("sh"), ::testing::EndsWith("/sh"));
  EXPECT_EQ(FindHookProgram(""), "");
  EXPECT_EQ(FindHookProgram("no-such-hook-program"), "");
  EXPECT_EQ(FindHookProgram(Dir.Path()), "");
  const std::string NotExecutable = Dir.Path() + "/plain";
  std::ofstream(NotExecutable) << "#!/bin/sh\n";
  EXPECT_EQ(FindHookProgram(NotExecutable), "");
}

} // namespace
