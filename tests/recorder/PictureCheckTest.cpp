// Only whole pictures are stored, and a picture that stops changing is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/Alerts.h"
#include "recorder/Metrics.h"
#include "recorder/PictureCheck.h"
#include "tests/recorder/RecorderFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const std::string Jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "picture" + "\xFF\xD9";

TEST(PictureCheck, StoresWholeJpegsAndNamesWhatCameInstead) {
  const struct {
    std::string Type;
    std::string Body;
    std::string Error; // empty: stored
  } Cases[] = {
      {"image/jpeg", Jpeg, ""},
      {"", Jpeg, ""},
      {"application/octet-stream", Jpeg, ""},
      {"IMAGE/JPEG; charset=binary", Jpeg, ""},
      // What may follow the end marker: line ends, blanks and NUL padding.
      {"image/jpeg", Jpeg + std::string("\r\n \0\0", 5), ""},
      // An end marker inside the picture does not make it whole.
      {"image/jpeg", Jpeg + "more",
       "camera answered 200 with image/jpeg, not a whole picture: "
       "a JPEG without its end (17 bytes)"},
      {"image/jpeg", Jpeg.substr(0, 8),
       "camera answered 200 with image/jpeg, not a whole picture: a JPEG without its end (8 "
       "bytes)"},
      {"text/html; charset=utf-8", "<html><body>please login first</body></html>\r\n",
       "camera answered 200 with text/html, not a picture: "
       "\"<html><body>please login first</body></html>\\r\\n\""},
      {"application/json", "{\"error\": \"Device Busy\", \"detail\": \"" + std::string(60, 'x'),
       "camera answered 200 with application/json, not a picture: \"{\\\"error\\\": \\\"Device "
       "Busy\\\", \\\"detail\\\": \\\"" +
           std::string(24, 'x') + "...\""},
      {"text/xml", "<?xml?>\x01\x7f\xc3\xa9",
       "camera answered 200 with text/xml, not a picture: \"<?xml?>\\x01\\x7F\\xC3\\xA9\""},
      // The type decides even around a whole JPEG.
      {"text/plain", Jpeg,
       "camera answered 200 with text/plain, not a picture: "
       "\"\\xFF\\xD8\\xFF\\xE0picture\\xFF\\xD9\""},
      {"", "Device Busy",
       "camera answered 200 with no Content-Type, not a picture: \"Device Busy\""},
      {"image/jpeg", "", "camera answered 200 with image/jpeg and an empty body, not a picture"},
      {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10),
       "camera answered 200 with image/png, not a picture: 10 bytes that are no JPEG"},
      {"video/mp4",
       std::string("\0\0\0\x18"
                   "ftyp",
                   8),
       "camera answered 200 with video/mp4, not a picture (8 bytes)"},
  };
  for (const auto& C : Cases) {
    std::string Error;
    try {
      CheckPicture(200, C.Type, C.Body);
    } catch (const ENotAPicture& E) {
      Error = E.Message;
    }
    EXPECT_EQ(Error, C.Error) << C.Type;
  }
}

TEST(PictureCheck, CountedAsTheirOwnFailureKind) {
  TMetrics Metrics("/nonexistent/metrics", "cam");
  Metrics.Cycle(std::make_exception_ptr(ENotAPicture("x")), 0, 0.1, 1);
  EXPECT_THAT(
      Metrics.Text(),
      HasSubstr("netcam_recorder_failures_total{camera=\"cam\",kind=\"not_a_picture\"} 1\n"));
}

TEST(UnchangedWatch, OneLineAfterTheRunAndOneWhenThePictureChanges) {
  TUnchangedWatch Watch(3);
  TDateTime When = At(2024, 3, 5, 10, 2, 3);
  std::vector<std::string> Lines;
  auto See = [&](const std::string& Picture) {
    if (std::string Line = Watch.Seen(Picture, When); !Line.empty())
      Lines.push_back(Line);
    When += OneSecond;
  };
  See("a");
  See("b");
  See("b");
  EXPECT_EQ(Watch.UnchangedSeconds(), 1);
  EXPECT_THAT(Lines, IsEmpty());
  See("b");
  See("b");
  See("b");
  EXPECT_EQ(Watch.UnchangedSeconds(), 4);
  See("c");
  EXPECT_EQ(Watch.UnchangedSeconds(), 0);
  See("c");
  EXPECT_THAT(Lines,
              ElementsAre("the picture is unchanged since 10:02:04 (3 identical pictures in a "
                          "row); is the camera frozen?",
                          "the picture changes again after 5 identical pictures in a row (from "
                          "10:02:04)"));

  TUnchangedWatch Off(0);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(Off.Seen("same", When), "");
}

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
