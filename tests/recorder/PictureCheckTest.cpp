// Only whole pictures are stored, and a picture that stops changing is told:
// the recorder against camsim playing such cameras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/Alerts.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class RecorderPictureCycle : public RecorderCycle {
protected:
  void SetUp() override {
    UnchangedAfterPictures = 3;
    RecorderCycle::SetUp();
    Form1->OnCycleDone = [this](std::exception_ptr Failure, int64_t, double) {
      std::string Text;
      try {
        if (Failure)
          std::rethrow_exception(Failure);
      } catch (const std::exception& E) {
        Text = E.what();
      }
      Failures.push_back(Text);
    };
  }
  // Every cycle's outcome: "" for a stored picture, else the failure.
  std::vector<std::string> Failures;
  void TearDown() override {
    RecorderCycle::TearDown();
    UnchangedAfterPictures = 60;
  }
};

TEST_F(RecorderPictureCycle, AnswersThatAreNoPictureFailTheSecondAndStoreNothing) {
  const struct {
    const char* Fault;
    std::string Box;
  } Cases[] = {
      {"html200", "camera answered 200 with text/html, not a picture: "
                  "\"<html><body>please login first</body></html>\\r\\n\""},
      {"json200", "camera answered 200 with application/json, not a picture: \"{\\\"error\\\": "
                  "{\\\"code\\\": 503, \\\"message\\\": \\\"Device Busy\\\"}}\""},
      {"cut-jpeg", "camera answered 200 with image/jpeg, not a whole picture: a JPEG without "
                   "its end ("},
      {"empty", "camera answered 200 with image/jpeg and an empty body, not a picture"},
  };
  for (const auto& C : Cases) {
    Failures.clear();
    Camera.SetFault(C.Fault);
    Cycle();
    ASSERT_EQ(Failures.size(), 1u) << C.Fault;
    EXPECT_EQ(Failures[0].substr(0, C.Box.size()), C.Box) << C.Fault;
    EXPECT_THAT(Files(), IsEmpty()) << C.Fault;
    Clock += OneSecond;
  }
  Cycle();
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100207.jpg"));
}

TEST_F(RecorderPictureCycle, FrozenCameraIsToldOnceAndItsPicturesStillStored) {
  // The event hook hears of it too.
  std::vector<std::string> Events;
  TAlerts Alerts(30, "camera", [&Events](const TAlertEvent& E) { Events.push_back(E.Name); });
  Alerts.Attach(*Form1);
  Camera.SetFault("frozen", 5);
  for (int i = 0; i < 5; ++i) {
    Cycle();
    Clock += OneSecond;
  }
  // camsim's next picture differs from the frozen one once its second has passed.
  usleep(1100 * 1000);
  Cycle();
  EXPECT_EQ(Files().size(), 6u);
  EXPECT_THAT(Lines, ElementsAre(HasSubstr("unchanged since 10:02:03"),
                                 HasSubstr("the picture changes again after 5 identical")));
  EXPECT_EQ(Form1->Unchanged().UnchangedSeconds(), 0);
  EXPECT_THAT(Boxes, IsEmpty());
  EXPECT_THAT(Events, Contains("unchanged"));
}

} // namespace
