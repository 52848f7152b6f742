// What counts as a whole picture, and when a picture that stops changing is
// told: the rules alone, with no camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/Metrics.h"
#include "recorder/PictureCheck.h"
#include "tests/recorder/TestClock.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Runs CheckPicture over a table of answers, counts one refusal in TMetrics and shows
// TUnchangedWatch a run of pictures, comparing the text that comes back. CheckPicture reports by
// throwing ENotAPicture, and TMetrics files that exception under a kind of its own. The watch
// throws nothing here: it returns a line when there is something to tell and an empty string
// otherwise. Jpeg is the 13-byte body that the table uses whole, cut short or with more behind it.
const std::string Jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "picture" + "\xFF\xD9";

TEST(PictureCheck, StoresWholeJpegsAndNamesWhatCameInstead) {
  // Bodies with NUL bytes are given an explicit length, since a plain literal would end at the
  // first NUL. The mp4 literal is split before "ftyp" because the hex escape would take the f as
  // one more digit. The quoted excerpt is cut at 60 body bytes, counted before escaping: the JSON
  // opening has 36, so 24 x's follow.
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
    // Stays empty when nothing is thrown, which is how a stored picture matches its case.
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
  // The exception pointer keeps the type ENotAPicture, from which the kind label can be told.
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
    // The time moves on after the call, so the first "b" is seen at 10:02:04.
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
  // The fifth "b" comes at 10:02:08, four seconds after the first; the third, at 10:02:06,
  // completed the run and gave the line.
  EXPECT_EQ(Watch.UnchangedSeconds(), 4);
  See("c");
  EXPECT_EQ(Watch.UnchangedSeconds(), 0);
  See("c");
  EXPECT_THAT(Lines,
              ElementsAre("the picture is unchanged since 10:02:04 (3 identical pictures in a "
                          "row); is the camera frozen?",
                          "the picture changes again after 5 identical pictures in a row (from "
                          "10:02:04)"));

  // A run length of zero turns the watch off, however long the picture stays the same.
  TUnchangedWatch Off(0);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(Off.Seen("same", When), "");
}

} // namespace
