// Cycles against cameras that answer with an MJPEG stream: camsim's, and
// scripted ones for a stall, an end, and answers that only look like one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "recorder/MjpegStream.h"
#include "recorder/PictureCheck.h"
#include "recorder/SnapshotSource.h"
#include "tests/recorder/RecorderFixture.h"
#include "tests/support/FakeServer.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using namespace testsupport;

const std::string Jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "frame" + "\xFF\xD9";
const std::string StreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n";

std::string PartOf(const std::string& Body) {
  return "--f\r\nContent-Type: image/jpeg\r\n\r\n" + Body + "\r\n";
}

std::string FailureText(std::exception_ptr Failure) {
  if (!Failure)
    return "";
  try {
    std::rethrow_exception(Failure);
  } catch (const std::exception& E) {
    return E.what();
  }
}

size_t Count(const std::string& Text, const std::string& What) {
  size_t N = 0;
  for (size_t Pos = Text.find(What); Pos != std::string::npos; Pos = Text.find(What, Pos + 1))
    ++N;
  return N;
}

class RecorderMjpeg : public RecorderCycle {
protected:
  void SetUp() override {
    Camera.ExtraArgs = {"--mjpeg", "10"};
    RecorderCycle::SetUp();
    // The stall limit is the snapshot deadline; short, for the test's sake.
    Form1->IdHTTP1->TransferTimeout = 1000;
    Form1->OnCycleDone = [this](std::exception_ptr Failure, int64_t, double) {
      Failures.push_back(FailureText(Failure));
    };
  }
  void TearDown() override {
    SnapshotSource.Clear();
    RecorderCycle::TearDown();
  }
  // Every cycle's outcome: "" for a stored picture, else the failure.
  std::vector<std::string> Failures;
  void Use(const std::string& Text) {
    TSnapshotURL URL;
    std::string Error;
    ASSERT_TRUE(ParseSnapshotURL(Text, URL, Error)) << Error;
    SnapshotSource.Set(URL);
  }
  void Use(const FakeServer& Server) {
    Use("http://127.0.0.1:" + std::to_string(Server.Port()) + "/video");
  }
  void Cycles(int N) {
    for (int I = 0; I < N; ++I) {
      Cycle();
      Clock += OneSecond;
    }
  }
};

TEST_F(RecorderMjpeg, StoresOneWholeFrameASecondFromOneOpenStream) {
  Use("http://" + Camera.Address() + "/mjpg/video.mjpg");
  // Ticks come at the start of a second; these may come near its end, when
  // no frame is due any more, so a second without one is simply tried again.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Files().size() < 3 && std::chrono::steady_clock::now() < Until) {
    const size_t Before = Files().size();
    Cycle();
    if (Files().size() > Before)
      Clock += OneSecond;
    else
      usleep(20 * 1000);
  }
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203.jpg",
                                   "Tavistromellevar/20240305/100204.jpg",
                                   "Tavistromellevar/20240305/100205.jpg"));
  for (const char* Name : {"20240305/100203", "20240305/100204", "20240305/100205"})
    EXPECT_TRUE(IsWholeJpeg(Stored(Name))) << Name;
  EXPECT_EQ(Count(Camera.Log(), "GET /mjpg/video.mjpg HTTP/1.1\r\n"), 1u);
  EXPECT_THAT(Boxes, IsEmpty());
}

TEST_F(RecorderMjpeg, StalledStreamFailsOnceAndIsOpenedAgain) {
  // A whole frame, one cut short, then silence until the recorder gives up
  // and asks again.
  FakeServer Server({ReadUntil("\r\n\r\n"),
                     Send(StreamHead + PartOf(Jpeg) + PartOf(Jpeg.substr(0, 6)) + "--f\r\n"),
                     SleepMs(1300), Accept(), ReadUntil("\r\n\r\n"),
                     Send(StreamHead + PartOf(Jpeg) + "--f\r\n"), SleepMs(500)});
  Use(Server);
  // Ticks as the timer gives them would take seconds; these come closer,
  // and the seconds without a frame count neither way.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Failures.size() < 3 && std::chrono::steady_clock::now() < Until) {
    Cycles(1);
    usleep(20 * 1000);
  }
  EXPECT_THAT(Failures, ElementsAre("",
                                    "No whole picture in the MJPEG stream for 1 s; the stream "
                                    "is opened again. The last frame: camera answered 200 with "
                                    "image/jpeg, not a whole picture: a JPEG without its end (6 "
                                    "bytes)",
                                    ""));
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_EQ(Stored("20240305/100203"), Jpeg);
  Server.Wait();
  EXPECT_THAT(Server.Failures(), IsEmpty());
}

TEST_F(RecorderMjpeg, StreamThatEndsIsOpenedAgainWithinTheNextSecond) {
  FakeServer Server({ReadUntil("\r\n\r\n"), Send(StreamHead + PartOf(Jpeg) + "--f--\r\n"), Close(),
                     Accept(), ReadUntil("\r\n\r\n"),
                     Send(StreamHead + PartOf(Jpeg + "\r\n") + "--f\r\n"), SleepMs(300)});
  Use(Server);
  Cycles(2);
  EXPECT_THAT(Files(), ElementsAre("Tavistromellevar/20240305/100203.jpg",
                                   "Tavistromellevar/20240305/100204.jpg"));
  EXPECT_EQ(Stored("20240305/100204"), Jpeg + "\r\n");
  EXPECT_EQ(Server.ReceivedPerConnection().size(), 2u);
  EXPECT_THAT(Failures, ElementsAre("", ""));
}

// A tick late in its second leaves no time to wait, but a frame that has
// come already is still taken.
TEST(MjpegStream, FrameAlreadyThereIsTakenWithoutTimeToWait) {
  FakeServer Server({ReadUntil("\r\n\r\n"), Send(StreamHead + PartOf(Jpeg) + "--f\r\n")});
  TIdHTTP Http(nullptr);
  TMjpegStream Stream(Http);
  Http.OnTakeBody = [&Stream] { return Stream.Take(); };
  TMemoryStream Unread;
  Http.GetToStream("http://127.0.0.1:" + std::to_string(Server.Port()) + "/video", Unread);
  ASSERT_TRUE(Stream.IsOpen());
  usleep(50 * 1000);
  std::string Frame;
  EXPECT_EQ(Stream.NextFrame(Frame, 0, true), TMjpegStream::soFrame);
  EXPECT_EQ(Frame, Jpeg);
}

// At a tick the frames that have come whole are dropped unread; one still
// arriving may be this second's, and is kept whole once it is there.
TEST(MjpegStream, FramesThatCameBeforeTheSecondAreDroppedAndOneStillComingIsKept) {
  const std::string Late = std::string("\xFF\xD8\xFF\xE0", 4) + "late" + "\xFF\xD9";
  const std::string Sized =
      "--f\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(Late.size()) +
      "\r\n\r\n" + Late + "\r\n";
  for (const std::string& LatePart : {PartOf(Late), Sized}) {
    FakeServer Server({ReadUntil("\r\n\r\n"),
                       Send(StreamHead + PartOf(Jpeg) + PartOf(Jpeg + "2") +
                            PartOf(Jpeg.substr(0, 5)) + LatePart.substr(0, LatePart.size() - 6)),
                       SleepMs(200), Send(LatePart.substr(LatePart.size() - 6) + "--f\r\n"),
                       SleepMs(200)});
    TIdHTTP Http(nullptr);
    TMjpegStream Stream(Http);
    Http.OnTakeBody = [&Stream] { return Stream.Take(); };
    TMemoryStream Unread;
    Http.GetToStream("http://127.0.0.1:" + std::to_string(Server.Port()) + "/video", Unread);
    std::string Frame;
    ASSERT_EQ(Stream.NextFrame(Frame, 1000, true), TMjpegStream::soFrame);
    EXPECT_EQ(Frame, Jpeg);
    usleep(50 * 1000);
    ASSERT_EQ(Stream.NextFrame(Frame, 1000, false), TMjpegStream::soFrame);
    EXPECT_EQ(Frame, Late);
    EXPECT_EQ(Stream.Dropped(), 2);
  }
}

// What finds the URL at run time (ONVIF) may change it: the old stream goes.
TEST_F(RecorderMjpeg, NewSnapshotUrlClosesTheOpenStream) {
  FakeServer Old(
      {ReadUntil("\r\n\r\n"), Send(StreamHead + PartOf(Jpeg) + "--f\r\n"), ReadUntilClose()});
  FakeServer New({ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                                              "Content-Length: 11\r\n\r\n" +
                                              Jpeg)});
  Use(Old);
  Cycles(1);
  Use(New);
  Cycles(1);
  Old.Wait();
  EXPECT_THAT(Old.Failures(), IsEmpty());
  EXPECT_THAT(Failures, ElementsAre("", ""));
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_THAT(New.Received(), ::testing::StartsWith("GET /video HTTP/1.1\r\n"));
}

TEST_F(RecorderMjpeg, OnlyTheContentTypeMakesAStream) {
  const struct {
    std::string Head;
    std::string Box;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
       "camera answered 200 with application/octet-stream, not a picture: " +
           std::to_string(PartOf(Jpeg).size()) + " bytes that are no JPEG"},
      {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n",
       "The camera's MJPEG stream names no usable boundary: \"multipart/x-mixed-replace\""},
  };
  for (const auto& C : Cases) {
    Failures.clear();
    FakeServer Server({ReadUntil("\r\n\r\n"), Send(C.Head + PartOf(Jpeg)), Close()});
    Use(Server);
    Cycles(1);
    EXPECT_THAT(Failures, ElementsAre(C.Box));
    EXPECT_THAT(Files(), IsEmpty());
  }
}

} // namespace
