// Which events the recorder's cycles raise, and when: on a clock of the
// test's own, so a minute takes no time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/Alerts.h"
#include "recorder/Metrics.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// 14:00:00 plus T seconds.
TDateTime At(int T) {
  return EncodeDate(2026, 12, 15) + EncodeTime(14, 0, 0, 0) + T / 86400.0;
}

struct TStep {
  int T;
  char What; // p: a picture stored, f: a failed cycle, s: the store failed, r: retention
  // Events given to the program at this step: "name since message".
  std::vector<std::string> Events;
};

class AlertsTest : public ::testing::Test {
protected:
  std::vector<TAlertEvent> Sent;
  TAlerts Alerts{30, "cam.example", [this](const TAlertEvent& E) { Sent.push_back(E); }};

  void Play(const std::vector<TStep>& Steps) {
    for (const TStep& S : Steps) {
      Sent.clear();
      const std::string Picture = "/store/20261215/" + std::to_string(140000 + S.T) + ".jpg";
      if (S.What == 'p')
        Alerts.Cycle(Picture, "", false, At(S.T), S.T);
      else if (S.What == 'r')
        Alerts.Raise("store", "nothing left to free", At(S.T), S.T);
      else
        Alerts.Cycle("", S.What == 's' ? "Cannot create file x" : "Read timed out.", S.What == 's',
                     At(S.T), S.T);
      std::vector<std::string> Got;
      for (const TAlertEvent& E : Sent)
        Got.push_back(E.Name + " " + E.Since.substr(11) + " " + E.Message);
      EXPECT_EQ(Got, S.Events) << "at second " << S.T;
    }
  }
};

TEST_F(AlertsTest, DownAndUpAtMostOnceAMinuteWithoutLosingTheState) {
  Play({
      {0, 'f', {}},
      {29, 'f', {}},
      // Never a picture: down since the start.
      {30, 'f', {"down 14:00:00 no picture for 30 s; last failure: Read timed out."}},
      {31, 'p', {"up 14:00:31 pictures again"}},
      // Down again within the minute: it waits for its turn...
      {61, 'f', {}},
      // ...and is dropped when pictures come back before it.
      {62, 'p', {}},
      // A minute after the last one: told at once.
      {92, 'f', {"down 14:01:02 no picture for 30 s; last failure: Read timed out."}},
      {100, 'p', {"up 14:01:40 pictures again"}},
      {131, 'f', {}},
      {140, 'f', {}},
      // Its turn has come and it is still down.
      {153, 'f', {"down 14:01:40 no picture for 31 s; last failure: Read timed out."}},
      {154, 'f', {}},
  });
}

TEST_F(AlertsTest, StoreEventsAtMostOnceAMinuteTheNewestWaiting) {
  Play({
      {0, 's', {"store 14:00:00 Cannot create file x"}},
      {1, 's', {}},
      {10, 'r', {}},
      {30, 'p', {}},
      {59, 'p', {}},
      {60, 'p', {"store 14:00:10 nothing left to free"}},
      {61, 's', {}},
      {120, 'p', {"store 14:01:01 Cannot create file x"}},
  });
}

TEST_F(AlertsTest, UnchangedAndChangedPairLikeDownAndUp) {
  // Nothing was told unchanged, so there is no change to tell.
  Alerts.Raise("changed", "moving again", At(0), 0);
  Alerts.Raise("unchanged", "the same picture for 60 s", At(1), 1);
  Alerts.Raise("unchanged", "the same picture for 61 s", At(2), 2);
  Alerts.Raise("changed", "moving again", At(3), 3);
  std::vector<std::string> Names;
  for (const TAlertEvent& E : Sent)
    Names.push_back(E.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"unchanged", "changed"}));
}

TEST_F(AlertsTest, EventsCarryTheCameraAndTheLastGoodPicture) {
  Alerts.Cycle("/store/20261215/140001.jpg", "", false, At(1), 1);
  Alerts.Cycle("", "refused", false, At(40), 40);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Camera, "cam.example");
  EXPECT_EQ(Sent[0].Since, "2026-12-15T14:00:01");
  EXPECT_EQ(Sent[0].Picture, "/store/20261215/140001.jpg");
}

TEST_F(AlertsTest, UpWhilePicturesComeAndInTheMetrics) {
  TMetrics Metrics("unused", "cam.example");
  EXPECT_THAT(Metrics.Text(), Not(HasSubstr("netcam_recorder_up")));
  Metrics.Up = [this] { return Alerts.Up(); };
  struct TCase {
    int T;
    bool Picture;
    bool Up;
  };
  const TCase Cases[] = {
      {0, false, false}, {1, true, true}, {30, false, true}, {31, false, false}, {32, true, true}};
  for (const TCase& C : Cases) {
    Alerts.Cycle(C.Picture ? "/p.jpg" : "", C.Picture ? "" : "refused", false, At(C.T), C.T);
    EXPECT_EQ(Alerts.Up(), C.Up) << "at second " << C.T;
    EXPECT_THAT(Metrics.Text(), HasSubstr("\n# TYPE netcam_recorder_up gauge\n"
                                          "netcam_recorder_up{camera=\"cam.example\"} " +
                                          std::string(C.Up ? "1" : "0") + "\n"));
  }
}

TEST(AlertOptions, ParsedAndChecked) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Error;
    int DownAfter;
  };
  const TCase Cases[] = {
      {{"--on-event", "sh", "--down-after", "5"}, "", 5},
      {{"--on-event=sh"}, "", 0},
      {{"--on-event", "no-such-hook-program"}, "--on-event: no program no-such-hook-program", 0},
      {{"--on-event"}, "--on-event needs a program", 0},
      {{"--down-after", "0"}, "--down-after needs a whole number of seconds from 1 to 86400", 0},
      {{"--down-after=86401"}, "--down-after needs a whole number", 0},
  };
  for (const TCase& C : Cases) {
    std::vector<const char*> Argv{"recorder"};
    for (const std::string& A : C.Args)
      Argv.push_back(A.c_str());
    TAlertOptions Options;
    std::string Error;
    bool Ok = true;
    for (int I = 1; Ok && I < static_cast<int>(Argv.size()); ++I) {
      ASSERT_TRUE(IsAlertOption(Argv[static_cast<size_t>(I)]));
      Ok = ParseAlertOption(static_cast<int>(Argv.size()), Argv.data(), I, Options, Error);
    }
    EXPECT_EQ(Ok, C.Error.empty()) << C.Args[0];
    EXPECT_THAT(Error, HasSubstr(C.Error));
    if (Ok) {
      EXPECT_THAT(Options.OnEvent, ::testing::EndsWith("/sh"));
      EXPECT_EQ(Options.DownAfterSecs, C.DownAfter);
    }
  }
  EXPECT_FALSE(IsAlertOption("--on-events"));
}

} // namespace
