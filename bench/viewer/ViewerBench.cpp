// How fast the store's page is with a full day (86,400 pictures) in headless
// chromium from local disk: opening the page at a moment (its picture on
// screen, and the day's timeline drawn), and a seek (the picture of another
// moment on screen). Also how long the recorder's start scan takes to index
// such a day.
//
//   bench_viewer [--keep DIR]     (DIR: keep the store made there, for a look)
//   bench_viewer --demo DIR       (only a store for a picture of the page: a
//                                  day with gaps and a repeated hour, and the
//                                  day before; indexed)
//
// The pictures are camsim's 704x576 frames: one made per minute, the other
// 59 seconds of the minute hard links to it (86,400 files, each a real JPEG;
// a store of 86,400 distinct frames would need 5 GB and gives the same names).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recorder/StoreIndex.h"
#include "tests/recorder/viewer/ChromiumDriver.h"
#include "tests/recorder/viewer/TestPictures.h"
#include "tools/camsim/Frame.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Day = "20261215";
constexpr const char* NextDay = "20261216";
constexpr int OpenRuns = 7;
constexpr int Seeks = 100;

double Seconds(std::chrono::steady_clock::duration D) {
  return std::chrono::duration<double>(D).count();
}

struct TStats {
  double Median, P95, Max;
};
TStats Stats(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return {V[V.size() / 2], V[std::min(V.size() - 1, V.size() * 95 / 100)], V.back()};
}

// The minutes of the day from First to Last (excluded), Suffix "" or "-1".
void MakeMinutes(const std::string& Store, const char* Name0, int DayOfMonth, int First, int Last,
                 const std::string& Suffix = "") {
  const std::string Folder = Store + "/" + Name0;
  fs::create_directories(Folder);
  std::tm Noon{};
  Noon.tm_year = 2026 - 1900;
  Noon.tm_mon = 11;
  Noon.tm_mday = DayOfMonth;
  Noon.tm_isdst = -1;
  const time_t Midnight = std::mktime(&Noon);
  for (int Minute = First; Minute < Last; ++Minute) {
    char Name[32];
    std::snprintf(Name, sizeof Name, "/%02d%02d00", Minute / 60, Minute % 60);
    const std::string Picture = Folder + Name + Suffix + ".jpg";
    WritePicture(Picture, EncodeFrame(Midnight + Minute * 60));
    for (int S = 1; S < 60; ++S) {
      std::snprintf(Name, sizeof Name, "/%02d%02d%02d", Minute / 60, Minute % 60, S);
      fs::create_hard_link(Picture, Folder + Name + Suffix + ".jpg");
    }
  }
}

void MakeFullDay(const std::string& Store) {
  MakeMinutes(Store, Day, 15, 0, 1440);
}

// Yesterday whole; today from midnight with the hour after 2:00 twice (the
// clocks went back), a camera away for lunch and a short outage, recording
// until 16:45.
void MakeDemo(const std::string& Store) {
  MakeMinutes(Store, "20261214", 14, 0, 1440);
  MakeMinutes(Store, Day, 15, 0, 12 * 60 + 5);
  MakeMinutes(Store, Day, 15, 2 * 60, 3 * 60, "-1");
  MakeMinutes(Store, Day, 15, 13 * 60 + 20, 14 * 60 + 50);
  MakeMinutes(Store, Day, 15, 15 * 60 + 5, 16 * 60 + 45);
  TStoreIndex Index(Store);
  Index.Update(Day);
}

// Opens the page at a moment; milliseconds from the request to the picture
// on screen, and to the timeline drawn.
std::pair<double, double> OpenOnce(TChromiumDriver& B, const std::string& Url) {
  B.Navigate("about:blank");
  B.Navigate(Url);
  const Json::Value R =
      B.WaitFor("(function () { var a = performance.getEntriesByName('netcam:shown')[0], "
                "b = performance.getEntriesByName('netcam:timeline')[0]; "
                "return a && b ? [a.startTime, b.startTime] : null; })()",
                10000);
  if (R.isNull())
    throw std::runtime_error("the page did not show " + Url);
  return {R[0].asDouble(), R[1].asDouble()};
}

// Milliseconds from asking for second S to its picture loaded and painted.
double SeekOnce(TChromiumDriver& B, int S, const std::string& How) {
  return B
      .Eval("new Promise(function (done) { var t0 = performance.now(); "
            "img.addEventListener('load', function () { requestAnimationFrame(function () { "
            "done(performance.now() - t0); }); }, { once: true }); " +
            (How == "seek" ? "seekTo(" + std::to_string(S) + ");"
                           : "document.dispatchEvent(new KeyboardEvent('keydown', { key: '" + How +
                                 "' }));") +
            " })")
      .asDouble();
}

void Report(const char* What, const TStats& S) {
  std::printf("| %s | %.1f | %.1f | %.1f |\n", What, S.Median, S.P95, S.Max);
}

} // namespace

int main(int argc, char** argv) {
  std::string Keep;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
      Keep = argv[++i];
    if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
      fs::remove_all(argv[i + 1]);
      MakeDemo(std::string(argv[i + 1]) + "/Tavistromellevar");
      return 0;
    }
  }
  const std::string Root =
      Keep.empty() ? (fs::temp_directory_path() / "bench-viewer").string() : Keep;
  const std::string Store = Root + "/Tavistromellevar";
  fs::remove_all(Root);
  auto T0 = std::chrono::steady_clock::now();
  MakeFullDay(Store);
  std::printf("store of 86,400 pictures made in %.1f s\n",
              Seconds(std::chrono::steady_clock::now() - T0));

  TChromiumDriver Browser;
  std::string Why;
  if (!Browser.Start(Why, 1280, 800)) {
    std::fprintf(stderr, "bench_viewer: %s\n", Why.c_str());
    return 1;
  }
  std::mt19937 Random(42);
  std::uniform_int_distribution<int> AnySecond(0, 86399);
  std::printf("\n| What (ms) | median | p95 | max |\n|---|---|---|---|\n");
  // The third pass: a camera that missed every other second all day, whose
  // hours are written as bitmaps.
  for (const int Pass : {0, 1, 2}) {
    const bool Closed = Pass == 1;
    if (Pass == 2) {
      char Name[32];
      for (int S = 1; S < 86400; S += 2) {
        std::snprintf(Name, sizeof Name, "/%02d%02d%02d.jpg", S / 3600, S / 60 % 60, S % 60);
        fs::remove(Store + "/" + Day + Name);
      }
    }
    TStoreIndex Index(Store);
    T0 = std::chrono::steady_clock::now();
    // The start scan reads the day folder; a day still being recorded is
    // written as 24 hour files, a past one as one file.
    Index.Update(Closed ? NextDay : Day);
    const double ScanMs = Seconds(std::chrono::steady_clock::now() - T0) * 1000;
    const std::string Kind = Pass == 0   ? "day being recorded"
                             : Pass == 1 ? "past day"
                                         : "every other second missing";
    std::vector<double> Shown, Drawn;
    for (int Run = 0; Run < OpenRuns; ++Run) {
      const auto [A, B] = OpenOnce(Browser, "file://" + Store + "/index.html#" + Day + "/143200");
      Shown.push_back(A);
      Drawn.push_back(B);
    }
    Report(("open, picture shown (" + Kind + ")").c_str(), Stats(Shown));
    Report(("open, timeline drawn (" + Kind + ")").c_str(), Stats(Drawn));
    std::vector<double> Seek, Step;
    for (int i = 0; i < Seeks; ++i) {
      Seek.push_back(SeekOnce(Browser, AnySecond(Random), "seek"));
      Step.push_back(SeekOnce(Browser, 0, "ArrowRight"));
    }
    Report(("seek to a random second (" + Kind + ")").c_str(), Stats(Seek));
    Report(("next second, right arrow (" + Kind + ")").c_str(), Stats(Step));
    Report(("start scan and index of the day (" + Kind + ")").c_str(), {ScanMs, ScanMs, ScanMs});
    fs::remove_all(Store + "/index");
  }
  if (Keep.empty())
    fs::remove_all(Root);
  return 0;
}
