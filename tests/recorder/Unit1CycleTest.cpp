// Snapshot cycles against a real camsim on port 80 of a loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>

#include "platform/forms/ExtCtrls.h"
#include "recorder/BoundedMemoryStream.h"
#include "recorder/RecorderLimits.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

time_t WallSecond() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return Now.tv_sec;
}

size_t Count(const std::string& Text, const std::string& What) {
  size_t N = 0;
  for (size_t Pos = Text.find(What); Pos != std::string::npos; Pos = Text.find(What, Pos + 1))
    ++N;
  return N;
}

const std::string TooLarge =
    Format(RSSnapshotTooLarge, {static_cast<long long>(RecorderLimits::MaxSnapshotBytes)});

} // namespace

class RecorderCycleTest : public RecorderCycle {
protected:
  // One cycle (the camera answering as Mode) and a direct fetch in the same
  // wall-clock second, so both got the same picture; Direct is that picture.
  void CycleBesideDirectFetch(const std::string& Mode, std::string& Direct) {
    for (int Try = 0; Try < 5; ++Try) {
      // A snapshot is never replaced: a failed try's file would keep the name.
      fs::remove_all(Drive.Path() + "/Tavistromellevar/20240305");
      if (!Mode.empty())
        Camera.SetFault(Mode);
      time_t Before = WallSecond();
      Cycle();
      Direct = Camera.FetchImage();
      if (WallSecond() == Before)
        return;
    }
    FAIL() << "no cycle and fetch fell within one second";
  }
};

TEST_F(RecorderCycleTest, StoresTheBodyAsServedUnderTheClocksDayAndTime) {
  std::string Direct;
  CycleBesideDirectFetch("", Direct);
  ASSERT_GT(Direct.size(), 1000u);
  EXPECT_EQ(Stored("20240305/100203"), Direct);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203.jpg"));
  EXPECT_THAT(Boxes, IsEmpty());
}

// However the camera frames its answer, the file holds the picture's bytes.
class RecorderAnswerForm : public RecorderCycleTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(RecorderAnswerForm, StoresThePictureExactly) {
  std::string Direct;
  CycleBesideDirectFetch(GetParam(), Direct);
  EXPECT_EQ(Stored("20240305/100203"), Direct);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203.jpg"));
  EXPECT_THAT(Boxes, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Camsim, RecorderAnswerForm,
                         ::testing::Values("chunked", "http10", "close", "delay=20"));

TEST_F(RecorderCycleTest, RequestIsExactlyTheFiveLines) {
  Cycle();
  EXPECT_EQ(Camera.Log(), "GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.1\r\n"
                          "Host: " +
                              Camera.Address() +
                              "\r\n"
                              "Accept: text/html, */*\r\n"
                              "User-Agent: Mozilla/3.0 (compatible; Net Library)\r\n"
                              "\r\n");
}

TEST_F(RecorderCycleTest, MidnightMakesTheNewDayFolder) {
  Clock = At(2023, 12, 31, 23, 59, 59);
  Cycle();
  Clock += OneSecond;
  Cycle();
  EXPECT_EQ(CurrentDay, "20240101");
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20231231/235959.jpg",
                                   "Tavistromellevar/20240101/000000.jpg"));
  EXPECT_THAT(Boxes, IsEmpty());
}

TEST_F(RecorderCycleTest, SnapshotNeverReplacesAnotherOfTheSameName) {
  Cycle();
  const std::string First = Stored("20240305/100203");
  ASSERT_GT(First.size(), 0u);
  Camera.SetFault("close", 2);
  Cycle();
  Cycle();
  EXPECT_EQ(Stored("20240305/100203"), First);
  EXPECT_GT(Stored("20240305/100203-1").size(), 0u);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203-1.jpg",
                                   "Tavistromellevar/20240305/100203-2.jpg",
                                   "Tavistromellevar/20240305/100203.jpg"));
  EXPECT_EQ(Form1->LastStored(), "C:\\Tavistromellevar\\20240305\\100203-2.jpg");
  EXPECT_THAT(Boxes, IsEmpty());
}

TEST_F(RecorderCycleTest, EveryNameTakenFailsTheCycleAndTouchesNoFile) {
  const std::string Day = Drive.Path() + "/Tavistromellevar/20240305/";
  for (int N = 0; N <= RecorderLimits::MaxSameNameSnapshots; ++N)
    std::ofstream(Day + "100203" + (N == 0 ? "" : "-" + std::to_string(N)) + ".jpg") << "old";
  Cycle();
  EXPECT_THAT(Boxes, ElementsAre("Cannot create file C:\\Tavistromellevar\\20240305\\100203.jpg"));
  EXPECT_EQ(Files().size(), static_cast<size_t>(RecorderLimits::MaxSameNameSnapshots) + 1);
  EXPECT_EQ(Stored("20240305/100203"), "old");
}

// The real clock's way of repeating an hour: local time from the system's
// time zone rules, across the night daylight saving time ends in Berlin.
TEST_F(RecorderCycleTest, AutumnClockChangeKeepsBothPassesOfTheRepeatedHour) {
  const char* OldTz = std::getenv("TZ");
  const std::string Saved = OldTz != nullptr ? OldTz : "";
  struct TRestoreTz {
    const char* Old;
    std::string Value;
    ~TRestoreTz() {
      Old != nullptr ? setenv("TZ", Value.c_str(), 1) : unsetenv("TZ");
      tzset();
    }
  } Restore{OldTz, Saved};
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  time_t Epoch = 1792888200; // 2026-10-25 00:30:00 UTC: 02:30:00 summer time
  SetNowHook([&Epoch] {
    tm Local{};
    localtime_r(&Epoch, &Local);
    return EncodeDate(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday) +
           EncodeTime(Local.tm_hour, Local.tm_min, Local.tm_sec, 0);
  });
  Cycle();
  Epoch += 3600; // 02:30:00 again, winter time
  Cycle();
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20261025/023000-1.jpg",
                                   "Tavistromellevar/20261025/023000.jpg"));
  EXPECT_THAT(Boxes, IsEmpty());
}

TEST_F(RecorderCycleTest, TricklingCameraIsStoppedAtTheDeadline) {
  // Every byte comes well within the read time-out; the picture would take
  // an hour.
  Form1->IdHTTP1->TransferTimeout = 400;
  Camera.SetFault("trickle=50");
  Cycle();
  EXPECT_THAT(Boxes, ElementsAre("Snapshot took longer than 400 ms; the transfer was stopped."));
  EXPECT_FALSE(Form1->IdHTTP1->SocketHandle->HasSocket());
  EXPECT_THAT(Files(), IsEmpty());
  Clock += OneSecond;
  Cycle();
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100204.jpg"));
}

TEST_F(RecorderCycleTest, RemovedFoldersAreMadeAgain) {
  for (const char* Removed : {"Tavistromellevar/20240305", "Tavistromellevar"}) {
    SCOPED_TRACE(Removed);
    fs::remove_all(Drive.Path() + "/" + Removed);
    Cycle();
    EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203.jpg"));
  }
  EXPECT_THAT(Boxes, IsEmpty());
}

struct TFaultCase {
  std::string Mode;
  std::string Message;
};

void PrintTo(const TFaultCase& Case, std::ostream* Out) {
  *Out << Case.Mode;
}

// Each way a camera can fail: one report with a clear message, no file, no
// partial file; the next tick records again and says so once.
class RecorderFault : public RecorderCycleTest, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(RecorderFault, GivesOneReportAndNoFileThenRecovers) {
  Camera.SetFault(GetParam().Mode);
  Cycle();
  EXPECT_THAT(Boxes, ElementsAre(GetParam().Message));
  EXPECT_THAT(Files(), IsEmpty());

  Clock += OneSecond;
  Cycle();
  EXPECT_EQ(Boxes.size(), 1u);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100204.jpg"));
  EXPECT_FALSE(Form1->Report().Failing());
}

INSTANTIATE_TEST_SUITE_P(
    Camsim, RecorderFault,
    ::testing::Values(TFaultCase{"401", "401 Unauthorized"}, TFaultCase{"404", "404 Not Found"},
                      TFaultCase{"500", "500 Internal Server Error"},
                      TFaultCase{"redirect", "302 Found"}, TFaultCase{"silent", "Read timed out."},
                      TFaultCase{"delay=2000", "Read timed out."},
                      TFaultCase{"cut", "Connection closed before the answer was complete."},
                      TFaultCase{"garbage", "Invalid status line: \"HTTP/1.1 XYZ Garbage\""},
                      TFaultCase{"reset", "Socket Error # 10054\r\nConnection reset by peer."},
                      TFaultCase{"endless", TooLarge},
                      TFaultCase{"big=" + std::to_string(RecorderLimits::MaxSnapshotBytes + 1),
                                 TooLarge}),
    [](const ::testing::TestParamInfo<TFaultCase>& Info) {
      std::string Name = Info.param.Mode;
      return "Mode_" + Name.substr(0, Name.find('='));
    });

TEST_F(RecorderCycleTest, BodyOfExactlyTheLimitIsStored) {
  Camera.SetFault("big=" + std::to_string(RecorderLimits::MaxSnapshotBytes));
  Cycle();
  EXPECT_THAT(Boxes, IsEmpty());
  EXPECT_EQ(fs::file_size(Drive.Path() + "/Tavistromellevar/20240305/100203.jpg"),
            static_cast<uintmax_t>(RecorderLimits::MaxSnapshotBytes));
}

TEST_F(RecorderCycleTest, RefusedConnectionIsReportedWithTheSocketError) {
  Camera.Stop();
  Cycle();
  EXPECT_THAT(Boxes, ElementsAre("Socket Error # 10061\r\nConnection refused."));
  EXPECT_THAT(Files(), IsEmpty());
}

TEST_F(RecorderCycleTest, FullDiskLeavesNothingPartialAndNamesTheSnapshot) {
  const std::string Small = Drive.Path() + "/small";
  fs::create_directory(Small);
  // One page: the folders fit, no picture does.
  if (mount("tmpfs", Small.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct TUnmount {
    std::string Dir;
    ~TUnmount() { umount2(Dir.c_str(), MNT_DETACH); }
  } Unmount{Small};
  SetDriveRoot('C', Small);

  Cycle();
  EXPECT_THAT(Boxes, ElementsAre("Stream write error: C:\\Tavistromellevar\\20240305\\100203.jpg"));
  EXPECT_TRUE(fs::is_directory(Small + "/Tavistromellevar/20240305"));
  EXPECT_THAT(FilesUnder(Small), IsEmpty());
}

TEST_F(RecorderCycleTest, TickDuringTheCycleIsSkipped) {
  // Timers on a test clock: a tick falls due exactly while the cycle lets
  // pending messages through after connecting.
  int64_t Wall = int64_t{1'700'000'000} * 1'000'000'000 + 500'000'000;
  SetTimerClockHook([&Wall](bool) { return Wall; });
  Form1->Timer1->SetEnabled(true);
  TNotifyEvent Connected = Form1->IdHTTP1->OnConnected;
  bool Moved = false;
  Form1->IdHTTP1->OnConnected = [&](TObject* Sender) {
    if (!Moved)
      Wall += 1'000'000'000;
    Moved = true;
    Connected(Sender);
  };

  Wall += 1'000'000'000;
  Application->ProcessMessages();

  EXPECT_EQ(Form1->SkippedTicks(), 1);
  EXPECT_EQ(Count(Camera.Log(), "GET "), 1u);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203.jpg"));
  EXPECT_THAT(Boxes, IsEmpty());
}

// The error box is modal: ticks keep coming while it is open. Here the test's
// box runs those ticks itself.
class RecorderBox : public RecorderCycle, public ::testing::WithParamInterface<TBackendKind> {
protected:
  TBackendKind Backend() const override { return GetParam(); }
  void OnBox(Exception& E) override {
    Boxes.push_back(E.Message);
    ++Open;
    MostOpen = std::max(MostOpen, Open);
    if (Boxes.size() == 1) {
      Cycle(); // fails while the box is open
      Clock += OneSecond;
      Cycle(); // records while the box is open
    }
    --Open;
  }
  int Open = 0;
  int MostOpen = 0;
};

TEST_P(RecorderBox, OneBoxAtATimeAndRecordingGoesOnUnderIt) {
  Camera.SetFault("500", 2);
  Cycle();
  EXPECT_EQ(MostOpen, 1);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100204.jpg"));

  // A new run of failures after the box closed.
  Camera.SetFault("404", 2);
  Clock += OneSecond;
  Cycle();
  Clock += OneSecond;
  Cycle();

  const std::string Title = " " + Application->Title + ": ";
  if (GetParam() == bkWindow) {
    // A window's box waits for the user; once closed, the next failure gets its own.
    EXPECT_THAT(Boxes, ElementsAre("500 Internal Server Error", "404 Not Found", "404 Not Found"));
    EXPECT_THAT(Lines, ElementsAre("2024-03-05 10:02:03" + Title + "500 Internal Server Error"));
  } else {
    // Without a window the box is the line on standard error: a failure soon
    // after the last report waits for the next summary.
    EXPECT_THAT(Boxes, ElementsAre("500 Internal Server Error"));
    EXPECT_THAT(Lines, IsEmpty());
  }
  // Half a minute on, a good cycle tells the rest.
  Clock += 30 * OneSecond;
  Cycle();
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.back(), "2024-03-05 10:02:36" + Title +
                              "recording again since 10:02:36; 3 failures and 2 recoveries since "
                              "the last report, last failure: 404 Not Found");
}

INSTANTIATE_TEST_SUITE_P(Backends, RecorderBox, ::testing::Values(bkHeadless, bkWindow),
                         [](const ::testing::TestParamInfo<TBackendKind>& Info) {
                           return std::string(Info.param == bkWindow ? "Qt" : "Headless");
                         });
