// TIdMultipartReader::SkipPart: parts dropped where they lie in the
// connection's input, framed and bounded exactly as the parts it reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/IdHTTP.h"
#include "http/IdMultipartReader.h"
#include "tests/http/MultipartFixture.h"
#include "tests/support/FakeServer.h"

namespace {

using namespace testsupport;

const std::string Jpeg1 = "\xFF\xD8one--fram--frames\r\n\xFF\xD9";
const std::string Jpeg2 = "\xFF\xD8two\n\xFF\xD9";
const std::string Jpeg3 = "\xFF\xD8three--framed\r\n\xFF\xD9";

std::string Chunked(const std::string& Body, size_t Size) {
  std::string Out;
  char Line[32];
  for (size_t Pos = 0; Pos < Body.size(); Pos += Size) {
    const std::string Piece = Body.substr(Pos, Size);
    std::snprintf(Line, sizeof Line, "%zx\r\n", Piece.size());
    Out += Line + Piece + "\r\n";
  }
  return Out;
}

// The answer's head and the body's pieces framed by Coding; a body that is
// not Complete is cut off before its chunked end.
std::vector<std::string> Framed(const std::string& Boundary, const std::string& Coding,
                                std::vector<std::string> Pieces, bool Complete = true) {
  std::string Head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + Boundary + "\r\n";
  if (Coding == "chunked") {
    Head += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::string& Piece : Pieces)
      Piece = Chunked(Piece, 5);
    if (Complete)
      Pieces.back() += "0\r\n\r\n";
  } else if (Coding == "length") {
    size_t Size = 0;
    for (const std::string& Piece : Pieces)
      Size += Piece.size();
    Head += "Content-Length: " + std::to_string(Size) + "\r\n\r\n";
  } else {
    Head += "Connection: close\r\n\r\n";
  }
  Pieces.front() = Head + Pieces.front();
  return Pieces;
}

std::string Answer(const std::string& Boundary, const std::string& Coding,
                   const std::string& Body) {
  return Framed(Boundary, Coding, {Body}).front();
}

class MultipartSkipTest : public MultipartStreamTest {
protected:
  // Skips a part; what its body looked like in place, or "(none)".
  std::string Skip(TIdMultipartReader::TResult Expected, int32_t WaitMs = 2000) {
    std::string Seen = "(none)";
    TIdMultipartPart Part;
    EXPECT_EQ(Reader->SkipPart(Part, WaitMs,
                               [&](const TIdMultipartPart& P, std::string_view Body) {
                                 EXPECT_TRUE(P.Body.empty());
                                 Seen = std::string(Body) + " as " + P.ContentType;
                               }),
              Expected);
    EXPECT_TRUE(Part.Body.empty());
    return Seen;
  }
};

// Skipped and read parts alternate; every framing of a part and of the body,
// the bytes cut into pieces so that delimiters and lengths span receives.
TEST_F(MultipartSkipTest, SkipsAsItReadsInEveryFraming) {
  const std::string Img = "Content-Type: image/jpeg\r\n";
  const auto Sized = [&](const std::string& Body) {
    return Img + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  };
  const struct {
    const char* Name;
    std::string Boundary;
    std::string Body;
  } Cases[] = {
      {"length per part", "frame",
       "--frame\r\n" + Sized(Jpeg1) + "\r\n--frame\r\n" + Sized(Jpeg2) + "\r\n--frame\r\n" +
           Sized(Jpeg3) + "\r\n--frame\r\n"},
      {"no length, CR LF before each boundary", "frame",
       "--frame\r\n" + Img + "\r\n" + Jpeg1 + "\r\n--frame\r\n" + Img + "\r\n" + Jpeg2 +
           "\r\n--frame\r\n" + Img + "\r\n" + Jpeg3 + "\r\n--frame--\r\n"},
      {"no length, nothing before the boundary", "frame",
       "--frame\r\n" + Img + "\r\n" + Jpeg1 + "--frame\r\n" + Img + "\r\n" + Jpeg2 + "--frame\r\n" +
           Img + "\r\n" + Jpeg3 + "--frame\r\n"},
      {"dashed and quoted boundary, both delimiters", "\"--frame\"",
       "----frame\r\n" + Img + "\r\n" + Jpeg1 + "\r\n--frame\r\n" + Sized(Jpeg2) +
           "\r\n----frame\r\n" + Img + "\r\n" + Jpeg3 + "\r\n--frame\r\n"},
  };
  for (const auto& C : Cases) {
    for (const char* Coding : {"close", "chunked", "length"}) {
      FakeServer Server({ReadUntil("\r\n\r\n"),
                         SendInPieces(Answer(C.Boundary, Coding, C.Body), 3, 0), SleepMs(50),
                         Close()});
      Open(Server);
      EXPECT_EQ(Skip(TIdMultipartReader::mrPart), Jpeg1 + " as image/jpeg")
          << C.Name << ", " << Coding;
      TIdMultipartPart Part;
      ASSERT_EQ(Reader->ReadPart(Part, 2000), TIdMultipartReader::mrPart) << C.Name;
      EXPECT_EQ(Part.Body, Jpeg2) << C.Name << ", " << Coding;
      EXPECT_EQ(Skip(TIdMultipartReader::mrPart), Jpeg3 + " as image/jpeg")
          << C.Name << ", " << Coding;
      EXPECT_EQ(Skip(TIdMultipartReader::mrEnded), "(none)") << C.Name << ", " << Coding;
      Server.Wait();
      Http.CloseConnection();
    }
  }
}

// A part still arriving when the wait ends is neither dropped nor cut: the
// next call gets it whole. And a body that ends in the middle of a part
// drops that part.
TEST_F(MultipartSkipTest, PartNotWholeYetStaysAndOneCutByTheEndIsDropped) {
  const std::string First =
      "--b\r\nContent-Length: " + std::to_string(Jpeg1.size()) + "\r\n\r\n" + Jpeg1 + "\r\n";
  const std::string Seconds[] = {
      // cut in its body
      "--b\r\nContent-Length: " + std::to_string(Jpeg2.size()) + "\r\n\r\n" + Jpeg2 + "\r\n",
      // cut in the delimiter after it
      "--b\r\n\r\n" + Jpeg2 + "\r\n--b\r\n",
  };
  for (const std::string& Second : Seconds) {
    for (const char* Coding : {"close", "chunked"}) {
      const size_t Cut = Second.size() - 4;
      const std::vector<std::string> Pieces = Framed(
          "b", Coding,
          {First + Second.substr(0, Cut), Second.substr(Cut) + First.substr(0, First.size() - 12)},
          false);
      FakeServer Server({ReadUntil("\r\n\r\n"), Send(Pieces[0]), SleepMs(150), Send(Pieces[1]),
                         SleepMs(50), Close()});
      Open(Server);
      EXPECT_EQ(Skip(TIdMultipartReader::mrPart), Jpeg1 + " as ") << Coding;
      EXPECT_EQ(Skip(TIdMultipartReader::mrTimedOut, 0), "(none)") << Coding;
      TIdMultipartPart Part;
      ASSERT_EQ(Reader->ReadPart(Part, 2000), TIdMultipartReader::mrPart) << Coding;
      EXPECT_EQ(Part.Body, Jpeg2) << Coding;
      EXPECT_EQ(Skip(TIdMultipartReader::mrEnded), "(none)") << Coding;
      Http.CloseConnection();
    }
  }
}

TEST_F(MultipartSkipTest, BoundsAreKeptWhileSkipping) {
  const struct {
    const char* Name;
    std::string Body;
    std::string Error;
  } Cases[] = {
      {"stated part length", "--b\r\nContent-Length: 11\r\n\r\n",
       "Multipart part larger than 10 bytes."},
      {"part without length", "--b\r\n\r\n" + std::string(100, 'x'),
       "Multipart part larger than 10 bytes."},
      {"part without length, delimiter too late",
       "--b\r\n\r\n" + std::string(17, 'x') + "\r\n--b\r\n",
       "Multipart part larger than 10 bytes."},
      {"part header block", "--b\r\nX: " + std::string(IdMaxPartHeaderSize, 'h'),
       "Multipart part header block larger than 16384 bytes."},
      {"preamble", std::string(IdMaxMultipartPreambleSize + 10, 'p'),
       "No multipart boundary within 65536 bytes."},
      {"stated length then no boundary", "--b\r\nContent-Length: 2\r\n\r\nxxyy\r\n--b\r\n",
       "Multipart part not followed by its boundary."},
  };
  for (const auto& C : Cases) {
    for (const char* Coding : {"close", "chunked"}) {
      FakeServer Server({ReadUntil("\r\n\r\n"), Send(Answer("b", Coding, C.Body)), SleepMs(200)});
      Open(Server);
      Reader->MaxPartSize = 10;
      std::string Error;
      try {
        TIdMultipartPart Part;
        for (int I = 0; I < 3; ++I)
          Reader->SkipPart(Part, 2000);
      } catch (const EIdMultipartInvalid& E) {
        Error = E.Message;
      }
      EXPECT_EQ(Error, C.Error) << C.Name << ", " << Coding;
      Http.CloseConnection();
    }
  }
}

// A body by length or chunked ends where its framing says, whatever follows
// it on the connection: the next answer's bytes are left queued for it.
TEST_F(MultipartSkipTest, BodyLeavesWhatFollowsIt) {
  const std::string Body = "--b\r\n\r\n" + Jpeg1 + "\r\n--b\r\n\r\n" + Jpeg2 + "\r\n--b\r\n";
  const std::string Next = "HTTP/1.1 204 No Content\r\n\r\n";
  for (const char* Coding : {"length", "chunked"}) {
    FakeServer Server(
        {ReadUntil("\r\n\r\n"), Send(Answer("b", Coding, Body) + Next), SleepMs(200)});
    Open(Server);
    EXPECT_EQ(Skip(TIdMultipartReader::mrPart), Jpeg1 + " as ") << Coding;
    EXPECT_EQ(Skip(TIdMultipartReader::mrPart), Jpeg2 + " as ") << Coding;
    EXPECT_EQ(Skip(TIdMultipartReader::mrEnded), "(none)") << Coding;
    ASSERT_EQ(Http.InputSize(), static_cast<int32_t>(Next.size())) << Coding;
    EXPECT_EQ(std::string(Http.InputQueue->Memory(), Next.size()), Next) << Coding;
    Http.CloseConnection();
  }
}

} // namespace
