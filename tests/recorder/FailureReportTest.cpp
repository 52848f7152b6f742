#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "recorder/FailureReport.h"
#include "recorder/RecorderLimits.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class FailureReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    Report.Title = "recorder";
    Report.Output = [this](const std::string& Line) {
      Lines.push_back(Line);
      LineTimes.push_back(Now);
    };
  }
  // Failures once a second from T0 + From to T0 + To seconds, no box open.
  void FailEverySecond(int From, int To, std::vector<int>* BoxesAt = nullptr) {
    for (int S = From; S <= To; ++S)
      if (Report.Failed(T0 + S * OneSecond, "Read timed out.", false) && BoxesAt)
        BoxesAt->push_back(S);
  }

  TFailureReport Report;
  std::vector<std::string> Lines;
  std::vector<int> LineTimes;
  int Now = 0;
  const TDateTime T0 = At(2024, 3, 5, 10, 2, 3);
};

TEST_F(FailureReportTest, SteadyRunIsShownOnceSummedUpEachMinuteAndItsEndTold) {
  std::vector<int> BoxesAt;
  FailEverySecond(0, 130, &BoxesAt);
  // The recovery comes too soon after the last summary; it is told once half
  // a minute has passed, by a later good cycle.
  for (int S = 131; S <= 170; ++S)
    Report.Succeeded(T0 + S * OneSecond);

  EXPECT_THAT(BoxesAt, ElementsAre(0));
  EXPECT_THAT(Lines, ElementsAre("2024-03-05 10:03:03 recorder: failing since 10:02:03; 60 "
                                 "failures since the last report, last failure: Read timed out.",
                                 "2024-03-05 10:04:03 recorder: failing since 10:02:03; 60 "
                                 "failures since the last report, last failure: Read timed out.",
                                 "2024-03-05 10:04:33 recorder: recording again since 10:04:14; 10 "
                                 "failures and 1 recovery since the last report, last failure: "
                                 "Read timed out."));

  // Quiet again: the next failure is shown at once.
  EXPECT_TRUE(Report.Failed(T0 + 200 * OneSecond, "404 Not Found", false));
}

// A camera that takes 1.2 s: every other second gets no cycle. Said at once,
// then once a minute; while failing, the skipped seconds join the counts.
TEST_F(FailureReportTest, SkippedSecondsAreToldAndCounted) {
  for (int S = 0; S <= 80; S += 2) {
    Report.Skipped(T0 + S * OneSecond, S == 0 ? 0 : 1, 1.2);
    Report.Succeeded(T0 + S * OneSecond);
  }
  for (int S = 81; S <= 150; S += 3) {
    Report.Skipped(T0 + S * OneSecond, 2, 3.0);
    Report.Failed(T0 + S * OneSecond, "Read timed out.", false);
  }
  EXPECT_THAT(Lines,
              ElementsAre("2024-03-05 10:02:05 recorder: 1 second skipped since the last report: a "
                          "snapshot cycle took up to 1.2 s",
                          "2024-03-05 10:03:05 recorder: 30 seconds skipped since the last report: "
                          "a snapshot cycle took up to 1.2 s",
                          "2024-03-05 10:04:06 recorder: failing since 10:03:24; 15 failures, 39 "
                          "seconds skipped since the last report, last failure: Read timed out."));
}

// Failures that come and go, second by second for an hour, then a minute of
// good cycles: lines stay at least half a minute apart, and together the
// lines (and, headless, the boxes) account for every failure and recovery.
TEST_F(FailureReportTest, NoPatternOfFailuresFloodsAndNothingGoesUncounted) {
  struct Pattern {
    const char* Name;
    std::function<bool(int)> Fails;
  };
  uint32_t Seed = 12345;
  const Pattern Patterns[] = {
      {"always", [](int) { return true; }},
      {"every other second", [](int S) { return S % 2 == 0; }},
      {"one in ten", [](int S) { return S % 10 == 3; }},
      {"bursts of five", [](int S) { return S / 5 % 2 == 0; }},
      {"random",
       [&Seed](int) {
         Seed = Seed * 1103515245u + 12345u;
         return (Seed >> 16) % 3 == 0;
       }},
  };
  const std::regex Failures("(\\d+) failures?"), Recoveries("(\\d+) recover(y|ies)");
  for (bool Window : {false, true})
    for (const Pattern& P : Patterns) {
      SCOPED_TRACE(std::string(P.Name) + (Window ? ", window" : ", headless"));
      Report = TFailureReport();
      SetUp();
      Report.BoxesRepeat = Window;
      Lines.clear();
      LineTimes.clear();
      int64_t Failed = 0, Recovered = 0, Boxes = 0;
      bool WasFailing = false;
      for (Now = 0; Now < 3600 + 60; ++Now) {
        const bool Fails = Now < 3600 && P.Fails(Now);
        if (Fails) {
          ++Failed;
          Boxes += Report.Failed(T0 + Now * OneSecond, "Read timed out.", false) ? 1 : 0;
        } else {
          Recovered += WasFailing ? 1 : 0;
          Report.Succeeded(T0 + Now * OneSecond);
        }
        WasFailing = Fails;
      }
      ASSERT_FALSE(Lines.empty());
      for (size_t i = 1; i < LineTimes.size(); ++i)
        EXPECT_GE(LineTimes[i] - LineTimes[i - 1], RecorderLimits::FailureLineGapSecs)
            << Lines[i - 1] << "\n"
            << Lines[i];
      int64_t ToldFailures = Window ? 0 : Boxes, ToldRecoveries = 0;
      for (const std::string& L : Lines) {
        std::smatch M;
        if (std::regex_search(L, M, Failures))
          ToldFailures += std::stoll(M[1]);
        else if (L.find("failing since") == std::string::npos &&
                 L.find("recording again") == std::string::npos)
          ++ToldFailures; // the first failure after a quiet spell, as it is
        if (std::regex_search(L, M, Recoveries))
          ToldRecoveries += std::stoll(M[1]);
      }
      EXPECT_EQ(ToldFailures, Failed);
      EXPECT_EQ(ToldRecoveries, Recovered);
      EXPECT_THAT(Lines.back(), ::testing::HasSubstr("recording again"));
    }
}

TEST_F(FailureReportTest, WindowShowsTheFirstFailureOnStandardErrorAndABoxPerClosedBox) {
  Report.BoxesRepeat = true;
  EXPECT_TRUE(Report.Failed(T0, "Socket Error # 10061\r\nConnection refused.", false));
  // The box is open: counted, not shown again.
  EXPECT_FALSE(Report.Failed(T0 + OneSecond, "Read timed out.", true));
  // The user closed it: the next failure gets a box of its own.
  EXPECT_TRUE(Report.Failed(T0 + 2 * OneSecond, "Read timed out.", false));
  EXPECT_THAT(Lines, ElementsAre("2024-03-05 10:02:03 recorder: Socket Error # 10061 Connection "
                                 "refused."));
}

TEST_F(FailureReportTest, RunStartingUnderAnOpenBoxGoesToStandardError) {
  for (bool Window : {false, true}) {
    SCOPED_TRACE(Window ? "window" : "headless");
    Report = TFailureReport();
    SetUp();
    Lines.clear();
    Report.BoxesRepeat = Window;
    EXPECT_FALSE(Report.Failed(T0, "500 Internal Server Error", true));
    Report.Succeeded(T0 + OneSecond);
    Report.Succeeded(T0 + 30 * OneSecond);
    EXPECT_THAT(Lines, ElementsAre("2024-03-05 10:02:03 recorder: 500 Internal Server Error",
                                   "2024-03-05 10:02:33 recorder: recording again since "
                                   "10:02:04; 1 recovery since the last report, last failure: "
                                   "500 Internal Server Error"));
  }
}

TEST_F(FailureReportTest, ClockSetBackDoesNotSilenceTheSummaries) {
  FailEverySecond(0, 5);
  EXPECT_THAT(Lines, IsEmpty());
  Report.Failed(T0 - 3600 * OneSecond, "Read timed out.", false);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "2024-03-05 09:02:03 recorder: failing since 10:02:03; 6 failures since "
                      "the last report, last failure: Read timed out.");
}

} // namespace
