#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/FailureReport.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class FailureReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    Report.Title = "recorder";
    Report.Output = [this](const std::string& Line) { Lines.push_back(Line); };
  }
  // Failures once a second from T0 + From to T0 + To seconds, no box open.
  void FailEverySecond(int From, int To, std::vector<int>* BoxesAt = nullptr) {
    for (int S = From; S <= To; ++S)
      if (Report.Failed(T0 + S * OneSecond, "Read timed out.", false) && BoxesAt)
        BoxesAt->push_back(S);
  }

  TFailureReport Report;
  std::vector<std::string> Lines;
  const TDateTime T0 = At(2024, 3, 5, 10, 2, 3);
};

TEST_F(FailureReportTest, RunIsShownOnceSummedUpEachMinuteAndEndedByOneLine) {
  std::vector<int> BoxesAt;
  FailEverySecond(0, 130, &BoxesAt);
  Report.Succeeded(T0 + 131 * OneSecond);
  Report.Succeeded(T0 + 132 * OneSecond);

  EXPECT_THAT(BoxesAt, ElementsAre(0));
  EXPECT_THAT(Lines,
              ElementsAre("2024-03-05 10:03:03 recorder: failing since 10:02:03, 61 failures, "
                          "last: Read timed out.",
                          "2024-03-05 10:04:03 recorder: failing since 10:02:03, 121 failures, "
                          "last: Read timed out.",
                          "2024-03-05 10:04:14 recorder: recording again after 131 failures "
                          "since 10:02:03"));

  // The next failure starts a new run.
  EXPECT_TRUE(Report.Failed(T0 + 200 * OneSecond, "404 Not Found", false));
  EXPECT_EQ(Report.Failures(), 1);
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
    Lines.clear();
    Report.BoxesRepeat = Window;
    EXPECT_FALSE(Report.Failed(T0, "500 Internal Server Error", true));
    Report.Succeeded(T0 + OneSecond);
    EXPECT_THAT(Lines, ElementsAre("2024-03-05 10:02:03 recorder: 500 Internal Server Error",
                                   "2024-03-05 10:02:04 recorder: recording again after 1 "
                                   "failure since 10:02:03"));
  }
}

TEST_F(FailureReportTest, ClockSetBackDoesNotSilenceTheSummaries) {
  FailEverySecond(0, 5);
  EXPECT_THAT(Lines, IsEmpty());
  Report.Failed(T0 - 3600 * OneSecond, "Read timed out.", false);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "2024-03-05 09:02:03 recorder: failing since 10:02:03, 7 failures, last: "
                      "Read timed out.");
}

} // namespace
