// The viewer's index files and latest.jpg, written into a store made by the
// test; the page itself is run in a browser by tests/recorder/viewer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "recorder/LatestPicture.h"
#include "recorder/Options.h"
#include "recorder/Retention.h"
#include "recorder/StoreIndex.h"
#include "tests/recorder/CameraProcess.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

void Touch(const std::string& Path, const std::string& Bytes = "\xFF\xD8 picture \xFF\xD9") {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary) << Bytes;
}

std::vector<std::string> Names(const std::string& Dir) {
  std::vector<std::string> Out;
  std::error_code Ec;
  for (fs::directory_iterator It(Dir, Ec), End; !Ec && It != End; It.increment(Ec))
    Out.push_back(It->path().filename().string());
  std::sort(Out.begin(), Out.end());
  return Out;
}

TEST(StoreIndexHour, EncodesTheShorterFormAndTheRepeatedSeconds) {
  struct TCase {
    const char* What;
    std::vector<std::pair<int, int>> Pictures; // second of the day, N
    int Hour;
    std::string Line;
  };
  // Every other second of hour 1 as a bitmap: bits 0, 2, 4, ... are set.
  std::string EveryOther;
  for (int i = 0; i < 150; ++i)
    EveryOther += "VVVV";
  std::vector<std::pair<int, int>> Alternate;
  for (int S = 3600; S < 7200; S += 2)
    Alternate.push_back({S, 0});
  std::vector<std::pair<int, int>> Full;
  for (int S = 0; S < 3600; ++S)
    Full.push_back({S, 0});
  const TCase Cases[] = {
      {"nothing", {}, 0, ""},
      {"a picture of another hour", {{3600, 0}}, 0, ""},
      {"the first second", {{0, 0}}, 0, "netcamIndex.hour(\"20261215\",0,\"0\",\"\");\n"},
      {"runs and a single second",
       {{3600 + 0, 0}, {3600 + 1, 0}, {3600 + 2, 0}, {3600 + 10, 0}, {7199, 0}},
       1,
       "netcamIndex.hour(\"20261215\",1,\"0-2,10,3599\",\"\");\n"},
      {"a full hour", Full, 0, "netcamIndex.hour(\"20261215\",0,\"0-3599\",\"\");\n"},
      {"every other second", Alternate, 1,
       "netcamIndex.hour(\"20261215\",1,\"~" + EveryOther + "\",\"\");\n"},
      {"a repeated hour: -1 and -2 files",
       {{7200, 0}, {7201, 0}, {7202, 0}, {7200, 1}, {7201, 1}, {7202, 2}, {7202, 1}},
       2,
       "netcamIndex.hour(\"20261215\",2,\"0-2\",\"0-1:1,2:2\");\n"},
      {"only a -1 file left",
       {{86399, 1}},
       23,
       "netcamIndex.hour(\"20261215\",23,\"\",\"3599:1\");\n"},
  };
  for (const TCase& C : Cases) {
    TDayPictures Day;
    for (const auto& [S, N] : C.Pictures)
      Day.Add(S, N);
    EXPECT_EQ(Day.HourLine("20261215", C.Hour), C.Line) << C.What;
  }
  // The worst hour, a camera failing every other second, stays small: this
  // bounds what the index writes a minute.
  TDayPictures Day;
  for (const auto& [S, N] : Alternate)
    Day.Add(S, N);
  EXPECT_LT(Day.HourLine("20261215", 1).size(), 700u);
}

TEST(StoreIndexHour, TakesOnlySnapshotNamesOfRealTimes) {
  struct TCase {
    const char* Name;
    bool Taken;
    int Second;
    int N;
  };
  const TCase Cases[] = {
      {"000000.jpg", true, 0, 0},       {"235959.jpg", true, 86399, 0},
      {"143200-1.jpg", true, 52320, 1}, {"143200-12.jpg", true, 52320, 12},
      {"246000.jpg", false, 0, 0},      {"126000.jpg", false, 0, 0},
      {"120060.jpg", false, 0, 0},      {"143200.123.tmp", false, 0, 0},
      {"latest.jpg", false, 0, 0},      {"143200-0.jpg", false, 0, 0},
  };
  for (const TCase& C : Cases) {
    int Second = -1, N = -1;
    ASSERT_EQ(ParseSnapshotName(C.Name, Second, N), C.Taken) << C.Name;
    if (C.Taken) {
      EXPECT_EQ(Second, C.Second) << C.Name;
      EXPECT_EQ(N, C.N) << C.Name;
    }
  }
}

class StoreIndexFiles : public ::testing::Test {
protected:
  TTempDir Dir;
  std::string Store = Dir.Path() + "/Tavistromellevar";
  std::vector<std::string> Reports;

  void Picture(const std::string& Day, const std::string& Name) {
    Touch(Store + "/" + Day + "/" + Name);
  }
  std::string IndexFile(const std::string& Name) const {
    return ReadFileBytes(Store + "/index/" + Name);
  }
  std::unique_ptr<TStoreIndex> Make() {
    auto I = std::make_unique<TStoreIndex>(Store);
    I->Output = [this](const std::string& Line) { Reports.push_back(Line); };
    return I;
  }
};

TEST_F(StoreIndexFiles, StartIndexesOlderDaysOnceAndWritesThePage) {
  // An older day from before the index, with a repeated second and a file
  // that is not ours; today with two pictures of hour 14.
  Picture("20261213", "235959.jpg");
  Picture("20261214", "020000.jpg");
  Picture("20261214", "020000-1.jpg");
  Picture("20261214", "notes.txt");
  Picture("20261215", "140000.jpg");
  Picture("20261215", "140001.jpg");
  auto Index = Make();
  Index->Update("20261215");

  EXPECT_EQ(ReadFileBytes(Store + "/index.html"), ViewerPage());
  EXPECT_EQ(ViewerPage(), ReadFileBytes(std::string(SOURCE_DIR) + "/recorder/viewer/index.html"));
  EXPECT_EQ(IndexFile("days.js"), "netcamIndex.days({\"20261213\":1,\"20261214\":2});\n");
  EXPECT_EQ(IndexFile("open.js"), "netcamIndex.open({\"20261215\":2});\n");
  EXPECT_EQ(IndexFile("20261214.js"), "netcamIndex.day(\"20261214\",2);\n"
                                      "netcamIndex.hour(\"20261214\",2,\"0\",\"0:1\");\n");
  EXPECT_EQ(IndexFile("20261215-14.js"), "netcamIndex.hour(\"20261215\",14,\"0-1\",\"\");\n");
  EXPECT_THAT(Names(Store + "/index"),
              ElementsAre("20261213.js", "20261214.js", "20261215-14.js", "days.js", "open.js"));
  EXPECT_THAT(Reports, IsEmpty());

  // A second start trusts the day files that are newer than their folders
  // (a changed one would be read again), and only those.
  std::ofstream(Store + "/index/20261213.js") << "netcamIndex.day(\"20261213\",7);\n";
  fs::last_write_time(Store + "/20261214",
                      fs::last_write_time(Store + "/index/20261214.js") + std::chrono::hours(1));
  Picture("20261214", "020001.jpg");
  fs::last_write_time(Store + "/20261214",
                      fs::last_write_time(Store + "/index/20261214.js") + std::chrono::hours(1));
  auto Again = Make();
  Again->Update("20261215");
  EXPECT_EQ(IndexFile("days.js"), "netcamIndex.days({\"20261213\":7,\"20261214\":3});\n");
}

TEST_F(StoreIndexFiles, PicturesAreWrittenByHourAndADayIsClosedWhenItEnds) {
  auto Index = Make();
  Index->Update("20261215");
  EXPECT_EQ(IndexFile("open.js"), "netcamIndex.open({});\n");

  Picture("20261215", "235958.jpg");
  Index->Added(Store + "/20261215/235958.jpg");
  Index->Added(Store + "/20261215/235959.jpg");
  Index->Added(Store + "/20261215/notes.txt");
  Index->Added(Store + "/elsewhere/235959.jpg");
  Index->Update("20261215");
  EXPECT_EQ(IndexFile("20261215-23.js"), "netcamIndex.hour(\"20261215\",23,\"3598-3599\",\"\");\n");
  EXPECT_EQ(IndexFile("open.js"), "netcamIndex.open({\"20261215\":2});\n");

  // Midnight: the day becomes one file, its hour files go.
  Picture("20261216", "000000.jpg");
  Index->Added(Store + "/20261216/000000.jpg");
  Index->Update("20261216");
  EXPECT_EQ(IndexFile("20261215.js"), "netcamIndex.day(\"20261215\",2);\n"
                                      "netcamIndex.hour(\"20261215\",23,\"3598-3599\",\"\");\n");
  EXPECT_EQ(IndexFile("days.js"), "netcamIndex.days({\"20261215\":2});\n");
  EXPECT_EQ(IndexFile("open.js"), "netcamIndex.open({\"20261216\":1});\n");
  EXPECT_THAT(Names(Store + "/index"),
              ElementsAre("20261215.js", "20261216-00.js", "days.js", "open.js"));

  // A day retention removed leaves the index with its folder.
  fs::remove_all(Store + "/20261215");
  Index->Update("20261216");
  EXPECT_EQ(IndexFile("days.js"), "netcamIndex.days({});\n");
  EXPECT_THAT(Names(Store + "/index"), ElementsAre("20261216-00.js", "days.js", "open.js"));
}

TEST_F(StoreIndexFiles, AStoreRemovedWhileRecordingGetsItsPageAndIndexBack) {
  Picture("20261215", "140000.jpg");
  auto Index = Make();
  Index->Update("20261215");
  fs::remove_all(Store);
  // The next snapshot makes the store again.
  Picture("20261215", "140005.jpg");
  Index->Added(Store + "/20261215/140005.jpg");
  Index->Update("20261215");
  EXPECT_EQ(ReadFileBytes(Store + "/index.html"), ViewerPage());
  EXPECT_EQ(IndexFile("20261215-14.js"), "netcamIndex.hour(\"20261215\",14,\"5\",\"\");\n");
  EXPECT_EQ(IndexFile("open.js"), "netcamIndex.open({\"20261215\":1});\n");
  EXPECT_EQ(IndexFile("days.js"), "netcamIndex.days({});\n");
}

TEST_F(StoreIndexFiles, AnUnwritableIndexIsReportedOnceAndNothingPartialStays) {
  Picture("20261215", "140000.jpg");
  // A file where the index folder should be.
  Touch(Store + "/index", "in the way");
  auto Index = Make();
  Index->Update("20261215");
  Index->Added(Store + "/20261215/140001.jpg");
  Index->Update("20261215");
  ASSERT_FALSE(Reports.empty());
  EXPECT_THAT(Reports[0], HasSubstr("cannot write the viewer's index file " + Store + "/index/"));
  std::sort(Reports.begin(), Reports.end());
  EXPECT_EQ(std::unique(Reports.begin(), Reports.end()), Reports.end());
  EXPECT_THAT(Names(Store), ElementsAre("20261215", "index", "index.html"));
}

TEST(LatestPicture, PointsAtTheNewestPictureAndIsReplacedWhole) {
  TTempDir Dir;
  const std::string Store = Dir.Path();
  Touch(Store + "/20261215/140000.jpg", "first");
  Touch(Store + "/20261215/140001.jpg", "second picture");
  TLatestPicture Latest(Store);
  ASSERT_TRUE(Latest.Update(Store + "/20261215/140000.jpg"));
  EXPECT_EQ(ReadFileBytes(Store + "/latest.jpg"), "first");
  // A reader holding the old one keeps reading the old one.
  std::ifstream Reader(Store + "/latest.jpg", std::ios::binary);
  ASSERT_TRUE(Latest.Update(Store + "/20261215/140001.jpg"));
  EXPECT_EQ(ReadFileBytes(Store + "/latest.jpg"), "second picture");
  std::string Old;
  std::getline(Reader, Old);
  EXPECT_EQ(Old, "first");
  // A link: no copy of the bytes.
  struct stat A {
  }, B{};
  ASSERT_EQ(stat((Store + "/latest.jpg").c_str(), &A), 0);
  ASSERT_EQ(stat((Store + "/20261215/140001.jpg").c_str(), &B), 0);
  EXPECT_EQ(A.st_ino, B.st_ino);
  EXPECT_THAT(Names(Store), ElementsAre("20261215", "latest.jpg"));

  // A picture gone before it could be linked leaves the last good one.
  std::vector<std::string> Reports;
  Latest.Output = [&](const std::string& Line) { Reports.push_back(Line); };
  EXPECT_FALSE(Latest.Update(Store + "/20261215/140002.jpg"));
  EXPECT_EQ(ReadFileBytes(Store + "/latest.jpg"), "second picture");
  EXPECT_THAT(Names(Store), ElementsAre("20261215", "latest.jpg"));
  EXPECT_EQ(Reports.size(), 1u);
}

TEST(LatestPicture, RetentionNeitherReportsNorRemovesTheViewersFiles) {
  TTempDir Dir;
  const std::string Store = Dir.Path();
  Touch(Store + "/20240101/100000.jpg");
  // A recent day too: removal by age waits while every day looks too old.
  Touch(Store + "/20240229/100000.jpg");
  Touch(Store + "/index.html");
  Touch(Store + "/index/days.js");
  fs::create_hard_link(Store + "/20240101/100000.jpg", Store + "/latest.jpg");
  TRetention Retention(Store, TRetentionSettings{1, std::nullopt});
  std::vector<std::string> Lines;
  Retention.Output = [&](const std::string& Line) { Lines.push_back(Line); };
  Retention.Pass(EncodeDate(2024, 3, 1));
  EXPECT_THAT(Lines, ElementsAre(HasSubstr("removed day 20240101: 1 snapshot")));
  EXPECT_THAT(Names(Store), ElementsAre("20240229", "index", "index.html", "latest.jpg"));
}

TEST(LatestPicture, NoLatestIsAnOption) {
  const char* Argv[] = {"recorder", "--no-latest", "127.0.0.1"};
  TRecorderOptions Options;
  std::string Error;
  ASSERT_TRUE(ParseRecorderOptions(3, Argv, Options, Error)) << Error;
  EXPECT_TRUE(Options.NoLatest);
  const char* Plain[] = {"recorder", "127.0.0.1"};
  ASSERT_TRUE(ParseRecorderOptions(2, Plain, Options, Error)) << Error;
  EXPECT_FALSE(Options.NoLatest);
  EXPECT_THAT(RecorderUsage("recorder"), HasSubstr("--no-latest"));
}

// The program keeps the page, the index and latest.jpg; --no-latest leaves
// latest.jpg out.
TEST(StoreViewerProgram, RecorderWritesThePageTheIndexAndLatest) {
  TCameraProcess Camera;
  std::string Why;
  if (!Camera.Start(CurrentTestName(), Why))
    GTEST_SKIP() << Why;
  for (const bool NoLatest : {false, true}) {
    TTempDir Drive;
    const std::string Store = Drive.Path() + "/Tavistromellevar";
    std::vector<std::string> Argv = {RECORDER_PATH, "--headless", "--drive-c", Drive.Path()};
    if (NoLatest)
      Argv.push_back("--no-latest");
    Argv.push_back(Camera.Address());
    TChild Child = SpawnChild(Argv);
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FilesUnder(Store).size() < 2 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(Child.Pid, SIGTERM);
    EXPECT_EQ(ReapChild(Child.Pid, 10000), 0);
    const std::string Err = ReadAll(Child.ErrFd, 1000);
    close(Child.OutFd);
    close(Child.ErrFd);
    EXPECT_EQ(Err, "");

    const std::vector<std::string> Pictures = FilesUnder(Store);
    ASSERT_GE(Pictures.size(), 2u);
    EXPECT_EQ(ReadFileBytes(Store + "/index.html"), ViewerPage());
    // What was stored before the end is in the index written at the end.
    const std::string Day = Pictures.back().substr(0, 8);
    const std::string Hour = Pictures.back().substr(9, 2);
    EXPECT_THAT(ReadFileBytes(Store + "/index/" + Day + "-" + Hour + ".js"),
                HasSubstr("netcamIndex.hour(\"" + Day + "\"," + std::to_string(std::stoi(Hour))));
    EXPECT_THAT(ReadFileBytes(Store + "/index/open.js"),
                HasSubstr("\"" + Day + "\":" + std::to_string(Pictures.size())));
    if (NoLatest)
      EXPECT_FALSE(fs::exists(Store + "/latest.jpg"));
    else
      EXPECT_EQ(ReadFileBytes(Store + "/latest.jpg"), ReadFileBytes(Store + "/" + Pictures.back()));
  }
}

} // namespace
