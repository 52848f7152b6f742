// Retention of the store: what goes by age and by free space, and what never
// goes. The free space comes from a fake file system whose use is the bytes
// of the files in the store, so removals free space as they would on a disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder/RecorderLimits.h"
#include "recorder/Retention.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

TEST(RetentionNames, OnlyTheRecordersOwn) {
  for (const char* Name : {"000000.jpg", "235959.jpg", "102003-1.jpg", "102003-12.jpg"})
    EXPECT_TRUE(IsSnapshotFileName(Name)) << Name;
  for (const char* Name : {"10200.jpg", "1020033.jpg", "102003.jpeg", "102003.jpg.tmp",
                           "102003-0.jpg", "102003-01.jpg", "102003-.jpg", "102003-x.jpg",
                           "a02003.jpg", "notes.txt", "102003.JPG", "102003-1234567890.jpg"})
    EXPECT_FALSE(IsSnapshotFileName(Name)) << Name;

  TDateTime Day = 0;
  EXPECT_TRUE(IsDayFolderName("20240305", Day));
  EXPECT_EQ(Day, EncodeDate(2024, 3, 5));
  EXPECT_TRUE(IsDayFolderName("20240229", Day));
  for (const char* Name :
       {"20230229", "20241301", "20240300", "2024035", "202403051", "2024-03-05", "abcdefgh"})
    EXPECT_FALSE(IsDayFolderName(Name, Day)) << Name;
}

TEST(RetentionMinFree, ParsesSizesAndShares) {
  struct TCase {
    const char* Text;
    bool Ok;
    uint64_t Bytes;
    double Percent; // 0: a byte count
  };
  const TCase Cases[] = {
      {"500000", true, 500000, 0},
      {"800K", true, 800ull << 10, 0},
      {"500M", true, 500ull << 20, 0},
      {"2G", true, 2ull << 30, 0},
      {"2g", true, 2ull << 30, 0},
      {"10%", true, 0, 10},
      {"2.5%", true, 0, 2.5},
      {"", false, 0, 0},
      {"0", false, 0, 0},
      {"0%", false, 0, 0},
      {"100%", false, 0, 0},
      {"1.5G", false, 0, 0},
      {"5T", false, 0, 0},
      {"5 G", false, 0, 0},
      {"-5G", false, 0, 0},
      {"%", false, 0, 0},
      {"1..2%", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
      {"9999999999G", false, 0, 0},
  };
  for (const TCase& C : Cases) {
    TMinFree M;
    ASSERT_EQ(ParseMinFree(C.Text, M), C.Ok) << C.Text;
    if (!C.Ok)
      continue;
    if (C.Percent > 0) {
      ASSERT_TRUE(M.Percent.has_value()) << C.Text;
      EXPECT_EQ(*M.Percent, C.Percent) << C.Text;
    } else {
      EXPECT_FALSE(M.Percent.has_value()) << C.Text;
      EXPECT_EQ(M.Bytes, C.Bytes) << C.Text;
    }
  }
  TMinFree Share;
  ASSERT_TRUE(ParseMinFree("10%", Share));
  EXPECT_EQ(Share.Wanted(TFreeSpace{0, 1000}), 100u);
}

class RetentionStore : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(Store); }

  void File(const std::string& Relative, size_t Size = 1000) {
    const fs::path P = fs::path(Store) / Relative;
    fs::create_directories(P.parent_path());
    std::ofstream(P, std::ios::binary) << std::string(Size, 'j');
  }
  // A day folder with one file every Step seconds from From to To (hhnnss).
  void Day(const std::string& Name, int FromSec = 0, int ToSec = 86399, int Step = 3600) {
    for (int S = FromSec; S <= ToSec; S += Step) {
      char N[40];
      std::snprintf(N, sizeof N, "%02d%02d%02d.jpg", S / 3600, S / 60 % 60, S % 60);
      File(Name + "/" + N);
    }
  }
  std::vector<std::string> Left() const { return FilesUnder(Store); }
  bool Exists(const std::string& Relative) const { return fs::exists(fs::path(Store) / Relative); }

  void Capture(TRetention& R) {
    R.Output = [this](const std::string& Line) { Lines.push_back(Line); };
    // A file system of Capacity bytes used only by the store's files.
    R.FreeSpace = [this](const std::string&) -> std::optional<TFreeSpace> {
      uint64_t Used = 0;
      for (const auto& E : fs::recursive_directory_iterator(Store))
        if (E.is_regular_file())
          Used += E.file_size();
      return TFreeSpace{Capacity - Used, Capacity};
    };
  }

  TTempDir Temp;
  std::string Store = Temp.Path() + "/Tavistromellevar";
  uint64_t Capacity = 1'000'000;
  std::vector<std::string> Lines;
};

TEST_F(RetentionStore, KeepDaysRemovesWholeOldDaysOldestFirstAndLeavesTheRest) {
  Day("20240225", 0, 7200);
  Day("20240226", 0, 3600);
  File("20240226/103000.4321.tmp"); // a crash's leftover in a past day goes too
  Day("20240227");                  // its last second is 7 days back only tomorrow
  Day("20240305", 0, 36000);
  File("20240226/102003-1.jpg");
  File("20240224/notes.txt");
  File("20240224/101010.jpg");
  File("readme.txt");
  TRetentionSettings S;
  S.KeepDays = 7;
  TRetention R(Store, S);
  Capture(R);
  R.Pass(At(2024, 3, 5, 10, 2, 3));

  EXPECT_FALSE(Exists("20240225"));
  EXPECT_FALSE(Exists("20240226"));
  EXPECT_TRUE(Exists("20240227/230000.jpg"));
  EXPECT_TRUE(Exists("20240305/100000.jpg"));
  // Ours went from the day that holds something else; that and the folder stay.
  EXPECT_TRUE(Exists("20240224/notes.txt"));
  EXPECT_FALSE(Exists("20240224/101010.jpg"));
  EXPECT_TRUE(Exists("readme.txt"));
  EXPECT_EQ(R.FilesRemoved(), 1u + 3u + 4u);
  EXPECT_THAT(Lines, ElementsAre(HasSubstr("not written by the recorder: readme.txt"),
                                 HasSubstr("not written by the recorder: 20240224/notes.txt"),
                                 HasSubstr("removed 1 snapshot of day 20240224"),
                                 "removed day 20240225: 3 snapshots (older than 7 days)",
                                 "removed day 20240226: 4 snapshots (older than 7 days)"));

  // A pass later the same day: nothing more to do, nothing said again.
  Lines.clear();
  R.Pass(At(2024, 3, 5, 10, 2, 13));
  EXPECT_THAT(Lines, ElementsAre());
  // The next day the 27th goes.
  R.Pass(At(2024, 3, 6, 0, 0, 1));
  EXPECT_THAT(Lines, ElementsAre("removed day 20240227: 24 snapshots (older than 7 days)"));
}

TEST_F(RetentionStore, MinFreeTakesWholeOldDaysFirstThenNoMore) {
  Day("20240301"); // 24 files of 1000 bytes each
  Day("20240302");
  Day("20240303");
  Day("20240305", 0, 36000);
  // 83,000 bytes used; 950,000 wanted free: two old days must go.
  TRetentionSettings S;
  S.MinFree = TMinFree{950'000, std::nullopt};
  TRetention R(Store, S);
  Capture(R);
  R.Pass(At(2024, 3, 5, 10, 2, 3));

  EXPECT_FALSE(Exists("20240301"));
  EXPECT_FALSE(Exists("20240302"));
  EXPECT_TRUE(Exists("20240303/000000.jpg"));
  EXPECT_EQ(FilesUnder(Store + "/20240305").size(), 11u);
  EXPECT_THAT(Lines,
              ElementsAre("removed day 20240301: 24 snapshots (free space below 927.7 KiB)",
                          "removed day 20240302: 24 snapshots (free space below 927.7 KiB)"));
}

TEST_F(RetentionStore, MinFreeNeverTakesTheNewestHourAndSaysOnceWhenNothingIsLeft) {
  Day("20240304", 0, 0);
  Day("20240305", 0, 36000, 600); // every 10 min up to 10:00:00
  File("20240305/093000-1.jpg");
  File("20240305/notes.txt");
  File("20240305/080000.1234.tmp"); // being written: neither removed nor reported
  TRetentionSettings S;
  S.MinFree = TMinFree{0, 99.9};
  TRetention R(Store, S);
  Capture(R);
  // The newest hour at 10:02:03 is from 09:02:03 on.
  R.Pass(At(2024, 3, 5, 10, 2, 3));
  EXPECT_THAT(Left(),
              ElementsAre("20240305/080000.1234.tmp", "20240305/091000.jpg", "20240305/092000.jpg",
                          "20240305/093000-1.jpg", "20240305/093000.jpg", "20240305/094000.jpg",
                          "20240305/095000.jpg", "20240305/100000.jpg", "20240305/notes.txt"));
  EXPECT_THAT(Lines, ElementsAre("removed day 20240304: 1 snapshot (free space below 99.9%)",
                                 HasSubstr("not written by the recorder: 20240305/notes.txt"),
                                 "removed the 55 oldest snapshots of today, 20240305 (free space "
                                 "below 99.9%)",
                                 HasSubstr("no snapshot is left to remove")));
  Lines.clear();
  R.Pass(At(2024, 3, 5, 10, 2, 13));
  EXPECT_THAT(Lines, ElementsAre());
}

TEST_F(RetentionStore, MinFreeJustAfterMidnightKeepsAllOfToday) {
  Day("20240305", 0, 300, 60);
  TRetentionSettings S;
  S.MinFree = TMinFree{0, 99.9};
  TRetention R(Store, S);
  Capture(R);
  R.Pass(At(2024, 3, 5, 0, 10, 0));
  EXPECT_EQ(Left().size(), 6u);
  EXPECT_THAT(Lines, ElementsAre(HasSubstr("no snapshot is left to remove")));
}

TEST_F(RetentionStore, TheWorkerPassesAtStartAndStopsPromptly) {
  Day("20000101", 0, 0);
  // A store recorded into until yesterday: its clock is no reason to wait.
  Day(FormatDateTime("yyyy", Now() - 1) + FormatDateTime("mm", Now() - 1) +
          FormatDateTime("dd", Now() - 1),
      0, 0);
  TRetentionSettings S;
  S.KeepDays = 1;
  TRetention R(Store, S);
  Capture(R);
  R.Start();
  for (int i = 0; i < 500 && Exists("20000101"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  R.Stop();
  EXPECT_FALSE(Exists("20000101"));
}

// The clock is stepped 40 days ahead while recording: nothing goes by age
// until the clock has been steady for a day, and then never the newest day
// that holds pictures.
TEST_F(RetentionStore, AClockStepForwardHoldsRemovalByAgeUntilTheClockIsSteady) {
  for (int D = 1; D <= 15; ++D)
    Day("202612" + std::string(D < 10 ? "0" : "") + std::to_string(D), 0, 0);
  Day("20261105", 0, 0);
  TRetentionSettings S;
  S.KeepDays = 30;
  TRetention R(Store, S);
  Capture(R);
  double Steady = 1000;
  R.SteadySecs = [&] { return Steady; };
  R.Pass(At(2026, 12, 15, 18, 10, 0));
  EXPECT_FALSE(Exists("20261105"));
  EXPECT_THAT(Lines, ElementsAre("removed day 20261105: 1 snapshot (older than 30 days)"));

  Lines.clear();
  Steady += 10;
  R.Pass(At(2027, 1, 24, 18, 10, 10));
  Steady += 23 * 3600;
  R.Pass(At(2027, 1, 25, 17, 10, 10));
  EXPECT_EQ(Left().size(), 15u);
  EXPECT_THAT(Lines, ElementsAre("clock jumped forward by 40 days; age-based removal held until "
                                 "the clock has been steady for 24 hours"));

  Lines.clear();
  Steady += 3600;
  R.Pass(At(2027, 1, 25, 18, 10, 10));
  // A clock that stays wrong is believed after a day, but the day the
  // pictures were last written to stays.
  EXPECT_THAT(Left(), ElementsAre("20261215/000000.jpg"));
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines[0], "the clock has been steady for 24 hours; age-based removal goes on");
}

// The recorder starts with a clock already wrong, either way: the first pass
// holds removal by age, and --min-free still finds every day to free space.
TEST_F(RetentionStore, AStoreTheClockDisagreesWithAtStartIsHeldButNotHiddenFromMinFree) {
  struct TCase {
    TDateTime Moment;
    const char* Said;
  };
  const TCase Cases[] = {
      {At(2027, 1, 24, 10, 0, 0),
       "the newest day in the store, 20261215, lies 40 days back, past the age limit (a clock "
       "running ahead, or a long pause); age-based removal held until the clock has been steady "
       "for 24 hours"},
      {At(2026, 12, 16, 10, 0, 0),
       "the store holds days later than today (up to 20270124); age-based removal held until the "
       "clock has been steady for 24 hours"},
  };
  for (const TCase& C : Cases) {
    fs::remove_all(Store);
    Day("20261214", 0, 0);
    Day("20261215", 0, 39 * 60, 60);
    if (C.Moment < EncodeDate(2027, 1, 1))
      Day("20270124", 0, 39 * 60, 60);
    TRetentionSettings S;
    S.KeepDays = 30;
    TRetention R(Store, S);
    Capture(R);
    Lines.clear();
    const size_t Before = Left().size();
    R.Pass(C.Moment);
    EXPECT_EQ(Left().size(), Before);
    EXPECT_THAT(Lines, ElementsAre(C.Said));
  }

  // 82 pictures of 1000 bytes, 40 of them dated ahead of the clock: to have
  // 990,000 of 1,000,000 bytes free the past days go, then the day from the
  // future.
  TRetentionSettings S;
  S.MinFree = TMinFree{990'000, std::nullopt};
  Capacity = 1'000'000;
  Day("20261216", 0, 0);
  TRetention R(Store, S);
  Capture(R);
  Lines.clear();
  R.Pass(At(2026, 12, 16, 10, 0, 0));
  EXPECT_FALSE(Exists("20261214"));
  EXPECT_FALSE(Exists("20261215"));
  EXPECT_FALSE(Exists("20270124"));
  EXPECT_TRUE(Exists("20261216/000000.jpg"));
  EXPECT_THAT(Lines,
              ElementsAre(HasSubstr("removed day 20261214"), HasSubstr("removed day 20261215"),
                          "removed day 20270124: 40 snapshots (free space below 966.8 KiB)"));
}

} // namespace
