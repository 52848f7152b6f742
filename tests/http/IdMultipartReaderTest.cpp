// TIdMultipartReader against scripted servers: every way cameras frame an
// MJPEG stream, the bounds, and waits that end without a part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "http/IdHTTP.h"
#include "http/IdMultipartReader.h"
#include "tests/http/MultipartFixture.h"
#include "tests/support/FakeServer.h"

using ::testing::ElementsAre;

namespace {

using namespace testsupport;

TEST(MultipartBoundary, FromTheContentType) {
  const struct {
    std::string Type;
    bool Ok;
    std::string Boundary;
  } Cases[] = {
      {"multipart/x-mixed-replace; boundary=frame", true, "frame"},
      {"multipart/x-mixed-replace;boundary=--myboundary", true, "--myboundary"},
      {"Multipart/X-Mixed-Replace; charset=x; Boundary=\"a \\\"b\\\"; c\"", true, "a \"b\"; c"},
      {"multipart/x-mixed-replace; boundary = spaced ; x=y", true, "spaced"},
      {"multipart/x-mixed-replace", false, ""},
      {"multipart/x-mixed-replace; boundary=", false, ""},
      {"multipart/x-mixed-replace; boundary=" + std::string(IdMaxMultipartBoundaryLength + 1, 'b'),
       false, ""},
      {"multipart/x-mixed-replace; boundary=\"a\rb\"", false, ""},
      {"image/jpeg; boundary=frame", false, ""},
      {"application/octet-stream", false, ""},
  };
  for (const auto& C : Cases) {
    std::string Boundary = "left over";
    EXPECT_EQ(TIdMultipartReader::BoundaryOf(C.Type, Boundary), C.Ok) << C.Type;
    EXPECT_EQ(Boundary, C.Boundary) << C.Type;
  }
}

class MultipartReaderTest : public MultipartStreamTest {
protected:
  // Every part's body until the stream ends.
  std::vector<std::string> ReadAll(int32_t WaitMs = 2000) {
    std::vector<std::string> Bodies;
    TIdMultipartPart Part;
    TIdMultipartReader::TResult Result;
    while ((Result = Reader->ReadPart(Part, WaitMs)) == TIdMultipartReader::mrPart)
      Bodies.push_back(Part.Body);
    EXPECT_EQ(Result, TIdMultipartReader::mrEnded);
    return Bodies;
  }
};

std::string Chunked(const std::string& Body, size_t Size) {
  std::string Out;
  char Line[32];
  for (size_t Pos = 0; Pos < Body.size(); Pos += Size) {
    const std::string Piece = Body.substr(Pos, Size);
    std::snprintf(Line, sizeof Line, "%zx;ext=1\r\n", Piece.size());
    Out += Line + Piece + "\r\n";
  }
  return Out + "0\r\nX-Trailer: y\r\n\r\n";
}

TEST_F(MultipartReaderTest, EveryFramingCamerasUse) {
  const std::string Type = "Content-Type: multipart/x-mixed-replace; boundary=";
  const std::string Jpeg1 = "\xFF\xD8one--fram--frames\r\n\xFF\xD9";
  const std::string Jpeg2 = "\xFF\xD8two\n\xFF\xD9";
  const struct {
    const char* Name;
    std::string Head;
    std::string Body;
  } Cases[] = {
      {"length per part, until the close", Type + "frame\r\n",
       "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(Jpeg1.size()) +
           "\r\n\r\n" + Jpeg1 + "\r\n--frame\r\nContent-Length: " + std::to_string(Jpeg2.size()) +
           "\r\n\r\n" + Jpeg2 + "\r\n"},
      {"no length, CR LF before each boundary", Type + "frame\r\n",
       "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + Jpeg1 + "\r\n--frame\r\n\r\n" + Jpeg2 +
           "\r\n--frame\r\n"},
      {"no length, no line end before the boundary", Type + "frame\r\n",
       "--frame\r\n\r\n" + Jpeg1 + "--frame\r\n\r\n" + Jpeg2 + "--frame\r\n"},
      {"quoted boundary, preamble, close delimiter", Type + "\"fr ame\"\r\n",
       "preamble to skip\r\n--fr ame\r\n\r\n" + Jpeg1 + "\r\n--fr ame\r\n\r\n" + Jpeg2 +
           "\r\n--fr ame--\r\nepilogue never read"},
      {"dashed boundary, delimited without more dashes", Type + "--myboundary\r\n",
       "--myboundary\r\n\r\n" + Jpeg1 + "\r\n--myboundary\r\nContent-Length: " +
           std::to_string(Jpeg2.size()) + "\r\n\r\n" + Jpeg2 + "\r\n--myboundary\r\n"},
      {"dashed boundary, delimited with more dashes", Type + "--myboundary\r\n",
       "----myboundary\r\n\r\n" + Jpeg1 + "\r\n----myboundary\r\n\r\n" + Jpeg2 +
           "\r\n----myboundary\r\n"},
      {"line feeds only", Type + "frame\r\n",
       "--frame\nContent-Length: " + std::to_string(Jpeg1.size()) + "\n\n" + Jpeg1 +
           "\n--frame\n\n" + Jpeg2 + "\n--frame\n"},
  };
  for (const auto& C : Cases) {
    for (const char* Coding : {"close", "chunked", "length"}) {
      const std::string Mode = Coding;
      std::string Head = "HTTP/1.1 200 OK\r\n" + C.Head;
      std::string Body = C.Body;
      if (Mode == "chunked") {
        Head += "Transfer-Encoding: chunked\r\n";
        Body = Chunked(Body, 5);
      } else if (Mode == "length") {
        Head += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
      } else {
        Head += "Connection: close\r\n";
      }
      // In small pieces: every state of the reader meets a cut.
      FakeServer Server({ReadUntil("\r\n\r\n"), Send(Head + "\r\n"), SendInPieces(Body, 7, 0),
                         SleepMs(50), Close()});
      Open(Server);
      EXPECT_THAT(ReadAll(), ElementsAre(Jpeg1, Jpeg2)) << C.Name << ", " << Coding;
      Server.Wait();
      Http.CloseConnection();
    }
  }
}

TEST_F(MultipartReaderTest, BoundsAreKept) {
  const std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                           "boundary=b\r\nConnection: close\r\n\r\n";
  const struct {
    const char* Name;
    std::string Body;
    std::string Error;
  } Cases[] = {
      {"stated part length", "--b\r\nContent-Length: 11\r\n\r\n",
       "Multipart part larger than 10 bytes."},
      {"part without length", "--b\r\n\r\n" + std::string(100, 'x'),
       "Multipart part larger than 10 bytes."},
      {"part header block", "--b\r\nX: " + std::string(IdMaxPartHeaderSize, 'h'),
       "Multipart part header block larger than 16384 bytes."},
      {"preamble", std::string(IdMaxMultipartPreambleSize + 10, 'p'),
       "No multipart boundary within 65536 bytes."},
      {"part length not a number", "--b\r\nContent-Length: -1\r\n\r\n",
       "Invalid Content-Length in a part: \"-1\""},
      {"stated length then no boundary", "--b\r\nContent-Length: 2\r\n\r\nxxyy\r\n--b\r\n",
       "Multipart part not followed by its boundary."},
  };
  for (const auto& C : Cases) {
    FakeServer Server({ReadUntil("\r\n\r\n"), Send(Head + C.Body), SleepMs(200)});
    Open(Server);
    Reader->MaxPartSize = 10;
    std::string Error;
    try {
      // A part before the fault may come first.
      TIdMultipartPart Part;
      for (int I = 0; I < 3; ++I)
        Reader->ReadPart(Part, 2000);
    } catch (const EIdMultipartInvalid& E) {
      Error = E.Message;
    }
    EXPECT_EQ(Error, C.Error) << C.Name;
    Http.CloseConnection();
  }
}

TEST_F(MultipartReaderTest, WaitEndsWithoutAPartAndTheNextReadGoesOn) {
  FakeServer Server({ReadUntil("\r\n\r\n"),
                     Send("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                          "boundary=b\r\n\r\n--b\r\n\r\nfirst\r\n--b\r\n\r\nsec"),
                     SleepMs(300), Send("ond\r\n--b\r\n"), SleepMs(200), Close()});
  Open(Server);
  TIdMultipartPart Part;
  ASSERT_EQ(Reader->ReadPart(Part, 2000), TIdMultipartReader::mrPart);
  EXPECT_EQ(Part.Body, "first");
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Reader->ReadPart(Part, 100), TIdMultipartReader::mrTimedOut);
  const auto Waited = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Waited, std::chrono::milliseconds(90));
  EXPECT_LT(Waited, std::chrono::milliseconds(250));
  EXPECT_EQ(Reader->ReadPart(Part, 0), TIdMultipartReader::mrTimedOut);
  ASSERT_EQ(Reader->ReadPart(Part, 2000), TIdMultipartReader::mrPart);
  EXPECT_EQ(Part.Body, "second");
  EXPECT_EQ(Reader->ReadPart(Part, 2000), TIdMultipartReader::mrEnded);
}

TEST_F(MultipartReaderTest, EmptyBodyByLengthEndsAtOnce) {
  FakeServer Server({ReadUntil("\r\n\r\n"),
                     Send("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                          "boundary=b\r\nContent-Length: 0\r\n\r\n"),
                     SleepMs(1000)});
  Open(Server);
  const auto Start = std::chrono::steady_clock::now();
  TIdMultipartPart Part;
  EXPECT_EQ(Reader->ReadPart(Part, 800), TIdMultipartReader::mrEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(500));
}

// The client leaves a taken body alone, and reads every other one as before.
TEST_F(MultipartReaderTest, ClientLeavesOnlyATakenBody) {
  FakeServer Server({ReadUntil("\r\n\r\n"),
                     Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
                     ReadUntil("\r\n\r\n"),
                     Send("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                          "boundary=b\r\n\r\n--b\r\n\r\npart\r\n--b--\r\n")});
  const std::string Url = "http://127.0.0.1:" + std::to_string(Server.Port()) + "/x";
  int Asked = 0;
  Http.OnTakeBody = [&] {
    ++Asked;
    return Http.ResponseInfo->ContentType.rfind("multipart/", 0) == 0;
  };
  TMemoryStream Body;
  Http.GetToStream(Url, Body);
  EXPECT_EQ(Body.Size(), 5);
  TMemoryStream Untouched;
  Http.GetToStream(Url, Untouched);
  EXPECT_EQ(Untouched.Size(), 0);
  EXPECT_EQ(Asked, 2);
  TIdMultipartReader Stream(Http, "b", TIdBodyFraming::UntilClose);
  TIdMultipartPart Part;
  ASSERT_EQ(Stream.ReadPart(Part, 2000), TIdMultipartReader::mrPart);
  EXPECT_EQ(Part.Body, "part");
  EXPECT_EQ(Stream.ReadPart(Part, 2000), TIdMultipartReader::mrEnded);
}

} // namespace
