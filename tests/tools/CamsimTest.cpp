/*
 * Checks camsim from outside: the tests start it as a process, send raw HTTP over loopback and
 * judge the bytes, the way the connection ended, the log or the exit status. Pictures are decoded
 * in full with libjpeg, so a damaged one fails even when its headers look right. Faults are set on
 * the command line, in a request's query or through the control path, and the flags in TRaw tell a
 * close, a reset and an endless body apart. Idle waits and size caps bound the answers that would
 * not end by themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

#include "tests/tools/CamsimProcess.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The sizes stay 0 unless decoding got through, so a broken picture fails the size checks as well.
struct TJpegInfo {
  bool Valid = false;
  unsigned Width = 0;
  unsigned Height = 0;
};

// libjpeg hands its handlers only the jpeg_error_mgr pointer. Manager must stay the first member,
// so that this pointer is also the address of the whole struct and leads to Jump.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
};

// An error_exit handler must not return to libjpeg, and the default one ends the process. This one
// jumps back to the setjmp in DecodeJpeg.
[[noreturn]] void OnJpegError(j_common_ptr Info) {
  std::longjmp(reinterpret_cast<TJpegError*>(Info->err)->Jump, 1);
}

// Only the text is dropped: libjpeg still counts warnings in num_warnings, which DecodeJpeg reads.
void Silence(j_common_ptr) {}

// Decodes the whole picture: markers, header and every scan line must hold.
TJpegInfo DecodeJpeg(const std::string& Data) {
  TJpegInfo Result;
  // FF D8 opens a JPEG and FF D9 ends it. The check at the very end also catches stray bytes after
  // the picture, which decoding would not notice.
  if (Data.size() < 4 || Data.compare(0, 2, "\xFF\xD8") != 0 ||
      Data.compare(Data.size() - 2, 2, "\xFF\xD9") != 0)
    return Result;
  jpeg_decompress_struct Info;
  TJpegError Error;
  Info.err = jpeg_std_error(&Error.Manager);
  Error.Manager.error_exit = OnJpegError;
  Error.Manager.output_message = Silence;
  // Static, so its value survives a longjmp; a local object changed after setjmp would have an
  // indeterminate value there.
  static std::vector<unsigned char> Row;
  // The direct call gives 0; an error in a libjpeg call below comes back here with 1. A fresh
  // TJpegInfo is returned because Result may have changed since setjmp and could not be relied on.
  if (setjmp(Error.Jump)) {
    jpeg_destroy_decompress(&Info);
    return TJpegInfo{};
  }
  jpeg_create_decompress(&Info);
  jpeg_mem_src(&Info, reinterpret_cast<const unsigned char*>(Data.data()), Data.size());
  jpeg_read_header(&Info, TRUE);
  jpeg_start_decompress(&Info);
  // One row of interleaved samples: a colour picture 704 wide with 3 components takes 2112 bytes.
  Row.resize(static_cast<size_t>(Info.output_width) * Info.output_components);
  while (Info.output_scanline < Info.output_height) {
    JSAMPROW P = Row.data();
    jpeg_read_scanlines(&Info, &P, 1);
  }
  // For much corrupt data libjpeg only warns and fills in the gaps, so a picture counts as valid
  // only with no warning at all.
  Result = {Error.Manager.num_warnings == 0, Info.image_width, Info.image_height};
  jpeg_finish_decompress(&Info);
  jpeg_destroy_decompress(&Info);
  return Result;
}

// 4CIF is 704 by 576. Requests that name no resolution are held to the same size.
void ExpectPicture(const std::string& Body) {
  TJpegInfo Info = DecodeJpeg(Body);
  EXPECT_TRUE(Info.Valid) << "not a complete JPEG (" << Body.size() << " bytes)";
  EXPECT_EQ(Info.Width, 704u);
  EXPECT_EQ(Info.Height, 576u);
}

} // namespace

TEST(Camsim, ServesA4CifPictureOnAKeptConnectionAndLogsEachRequestExactly) {
  TCamsimProcess Camsim;
  int Fd = ConnectLoopback(Camsim.Port());
  ASSERT_GE(Fd, 0);
  const std::string Request = "GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\n"
                              "Accept: text/html, */*\r\n"
                              "User-Agent: test\r\n"
                              "\r\n";
  // The second round on the same socket shows that the first answer left the connection open and
  // in step.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SendText(Fd, Request));
    // Read exactly one answer by its stated length.
    std::string Raw;
    while (Raw.find("\r\n\r\n") == std::string::npos) {
      // A cap of 1 returns after one read. A larger one could sit out the 2 s idle wait, since the
      // kept connection brings no end of file.
      TRaw Part = ReadRaw(Fd, 2000, 1);
      ASSERT_FALSE(Part.Bytes.empty()) << "the connection was not kept";
      Raw += Part.Bytes;
    }
    size_t Length = std::stoul(HeaderValue(Raw, "Content-Length"));
    while (BodyOf(Raw).size() < Length) {
      // Asking for just the missing bytes ends the reading as soon as the body is complete.
      TRaw Part = ReadRaw(Fd, 2000, Length - BodyOf(Raw).size());
      ASSERT_FALSE(Part.Bytes.empty());
      Raw += Part.Bytes;
    }
    EXPECT_EQ(StatusLine(Raw), "HTTP/1.1 200 OK");
    EXPECT_EQ(HeaderValue(Raw, "Content-Type"), "image/jpeg");
    EXPECT_EQ(HeaderValue(Raw, "Connection"), "");
    ExpectPicture(BodyOf(Raw));
  }
  close(Fd);
  // Compared byte for byte: the log may add no time stamps, separators or changes of its own.
  EXPECT_EQ(Camsim.Log(), Request + Request);
  EXPECT_EQ(Camsim.Stop(), 0);
}

TEST(Camsim, PictureIsSharedWithinASecondAndChangesWithTheNext) {
  TCamsimProcess Camsim;
  // The test takes the picture to change with the seconds of the system clock, so it counts whole
  // seconds since the epoch.
  auto Second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::string First, Again;
  long long At;
  // Both fetches must fall within one second. If the clock moved on meanwhile, the pair proves
  // nothing and is taken again.
  do {
    At = Second();
    First = BodyOf(Fetch(Camsim.Port(), ImageRequest()).Bytes);
    Again = BodyOf(Fetch(Camsim.Port(), ImageRequest()).Bytes);
  } while (Second() != At);
  // Comparing inside EXPECT_TRUE keeps the binary pictures out of a failure message.
  EXPECT_TRUE(First == Again) << "one picture per second";
  while (Second() == At)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string Later = BodyOf(Fetch(Camsim.Port(), ImageRequest()).Bytes);
  ExpectPicture(Later);
  EXPECT_TRUE(Later != First) << "the next second must bring a new picture";
}

// Fault goes into the query as it stands; Check judges what came back before the close, an error,
// 300 ms of silence or the 2 MiB cap.
struct TFaultCase {
  const char* Fault;
  std::function<void(const TRaw&)> Check;
};

// All cases run against one process, so no fault may bring it down: it must still stop with status
// 0 at the end.
TEST(Camsim, EveryFaultBehavesAsNamed) {
  TCamsimProcess Camsim;
  const TFaultCase Cases[] = {
      {"401",
       [](const TRaw& R) {
         EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 401 Unauthorized");
         EXPECT_THAT(HeaderValue(R.Bytes, "WWW-Authenticate"), StartsWith("Basic"));
       }},
      {"404", [](const TRaw& R) { EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 404 Not Found"); }},
      {"500",
       [](const TRaw& R) { EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 500 Internal Server Error"); }},
      {"delay=150",
       [](const TRaw& R) {
         // The delay has to stay below the 300 ms idle wait, or ReadRaw would give up before the
         // picture comes.
         EXPECT_GE(R.ElapsedMs, 150);
         ExpectPicture(BodyOf(R.Bytes));
       }},
      {"silent",
       [](const TRaw& R) {
         EXPECT_TRUE(R.Bytes.empty());
         EXPECT_FALSE(R.Eof) << "the connection must stay open";
       }},
      {"cut",
       [](const TRaw& R) {
         // An orderly close partway through the body: some bytes came, but fewer than the header
         // promised.
         EXPECT_TRUE(R.Eof);
         EXPECT_LT(BodyOf(R.Bytes).size(), std::stoul(HeaderValue(R.Bytes, "Content-Length")));
         EXPECT_GT(BodyOf(R.Bytes).size(), 0u);
       }},
      {"chunked",
       [](const TRaw& R) {
         // With chunked coding the chunks carry the size, and HTTP allows no Content-Length beside
         // it.
         EXPECT_EQ(HeaderValue(R.Bytes, "Transfer-Encoding"), "chunked");
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Length"), "");
         ExpectPicture(Unchunk(BodyOf(R.Bytes)));
       }},
      {"http10",
       [](const TRaw& R) {
         EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.0 200 OK");
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Length"), "");
         // Without a length or chunks, the close is what marks the end of the body, so it must be
         // seen before the picture can count as whole.
         EXPECT_TRUE(R.Eof);
         ExpectPicture(BodyOf(R.Bytes));
       }},
      {"close",
       [](const TRaw& R) {
         EXPECT_EQ(HeaderValue(R.Bytes, "Connection"), "close");
         EXPECT_TRUE(R.Eof);
         ExpectPicture(BodyOf(R.Bytes));
       }},
      {"endless",
       [](const TRaw& R) {
         // Capped rules out both a close and a pause of 300 ms before 2 MiB had come.
         EXPECT_TRUE(R.Capped) << "the body ended after " << R.Bytes.size() << " bytes";
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Length"), "");
       }},
      {"garbage",
       [](const TRaw& R) {
         EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 XYZ Garbage");
         EXPECT_TRUE(R.Eof);
       }},
      {"reset", [](const TRaw& R) { EXPECT_EQ(R.Error, ECONNRESET); }},
      {"redirect",
       [](const TRaw& R) {
         EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 302 Found");
         EXPECT_THAT(HeaderValue(R.Bytes, "Location"), HasSubstr(".jpg"));
       }},
      {"empty",
       [](const TRaw& R) {
         EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 200 OK");
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Length"), "0");
         EXPECT_EQ(BodyOf(R.Bytes), "");
       }},
      {"trickle=2000",
       [](const TRaw& R) {
         // The whole length is promised at once; the first byte is still due
         // when the idle wait ends.
         EXPECT_GT(std::stoul(HeaderValue(R.Bytes, "Content-Length")), 1000u);
         EXPECT_EQ(BodyOf(R.Bytes), "");
         EXPECT_FALSE(R.Eof);
       }},
      {"big=100000",
       [](const TRaw& R) {
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Length"), "100000");
         EXPECT_EQ(BodyOf(R.Bytes).size(), 100000u);
       }},
      {"html200",
       [](const TRaw& R) {
         // Status 200 with a login page: a client that looks at the status alone would take this
         // for a picture.
         EXPECT_EQ(StatusLine(R.Bytes), "HTTP/1.1 200 OK");
         EXPECT_THAT(HeaderValue(R.Bytes, "Content-Type"), StartsWith("text/html"));
         EXPECT_THAT(BodyOf(R.Bytes), HasSubstr("please login first"));
       }},
      {"json200",
       [](const TRaw& R) {
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Type"), "application/json");
         EXPECT_THAT(BodyOf(R.Bytes), HasSubstr("Device Busy"));
       }},
      {"cut-jpeg",
       [](const TRaw& R) {
         // Framed as whole: the stated length is what comes, a picture's first half.
         const std::string Body = BodyOf(R.Bytes);
         EXPECT_EQ(HeaderValue(R.Bytes, "Content-Length"), std::to_string(Body.size()));
         ASSERT_GT(Body.size(), 1000u);
         EXPECT_EQ(Body.substr(0, 2), "\xFF\xD8");
         // The missing end marker is the sign of the cut, as the framing gives none.
         EXPECT_NE(Body.substr(Body.size() - 2), "\xFF\xD9");
       }},
  };
  for (const TFaultCase& C : Cases) {
    SCOPED_TRACE(C.Fault);
    // Connection: close lets a normal answer end with the connection; the
    // faults that never end are cut by the idle wait and the size cap.
    C.Check(Fetch(Camsim.Port(), ImageRequest(std::string("resolution=4CIF&fault=") + C.Fault), 300,
                  2 << 20));
  }
  EXPECT_EQ(Camsim.Stop(), 0);
}

TEST(Camsim, ChunkedAnswerKeepsTheConnectionInStep) {
  TCamsimProcess Camsim({"--fault", "chunked"});
  int Fd = ConnectLoopback(Camsim.Port());
  // Both requests go out in one send. The first keeps the connection and the second closes it, so
  // the second answer comes out right only if the first one's chunks end exactly where they
  // should.
  ASSERT_TRUE(SendText(Fd, ImageRequest("resolution=4CIF", false) + ImageRequest()));
  TRaw R = ReadRaw(Fd, 2000, 8 << 20);
  close(Fd);
  EXPECT_TRUE(R.Eof);
  // Two whole chunked answers back to back, the second ending the connection.
  size_t Second = R.Bytes.find("HTTP/1.1 200 OK", 1);
  // The search began at 1 to pass the first status line at 0. The answers are cut apart because
  // Unchunk takes anything after the final empty line for a bad trailer.
  ASSERT_NE(Second, std::string::npos);
  ExpectPicture(Unchunk(BodyOf(R.Bytes.substr(0, Second))));
  ExpectPicture(Unchunk(BodyOf(R.Bytes.substr(Second))));
}

TEST(Camsim, FaultSetAtStartOrThroughControlAppliesThenRecovers) {
  TCamsimProcess Camsim({"--fault", "404"});
  EXPECT_EQ(StatusLine(Fetch(Camsim.Port(), ImageRequest()).Bytes), "HTTP/1.1 404 Not Found");

  TRaw Set = Fetch(Camsim.Port(),
                   "GET /control/fault?mode=500&count=2 HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The control path answers 200 although the 404 fault is in force, and this request uses up none
  // of the count of 2: two pictures still fail with 500 below.
  EXPECT_EQ(StatusLine(Set.Bytes), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Fetch(Camsim.Port(), ImageRequest()).Bytes),
            "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(StatusLine(Fetch(Camsim.Port(), ImageRequest()).Bytes),
            "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(StatusLine(Fetch(Camsim.Port(), ImageRequest()).Bytes), "HTTP/1.1 404 Not Found")
      << "after its count the start-up fault holds again";

  Fetch(Camsim.Port(), "GET /control/fault?mode=none HTTP/1.1\r\nConnection: close\r\n\r\n");
  TRaw Ok = Fetch(Camsim.Port(), ImageRequest());
  // mode=none lifts the start-up fault too, not just one set through the control path.
  EXPECT_EQ(StatusLine(Ok.Bytes), "HTTP/1.1 200 OK");
  ExpectPicture(BodyOf(Ok.Bytes));

  // In turn: an unknown mode, a count of zero, a count that is no number, and a count without a
  // mode.
  for (const char* Bad : {"mode=nonsense", "mode=404&count=0", "mode=404&count=x", "count=2"})
    EXPECT_EQ(StatusLine(Fetch(Camsim.Port(), std::string("GET /control/fault?") + Bad +
                                                  " HTTP/1.1\r\nConnection: close\r\n\r\n")
                             .Bytes),
              "HTTP/1.1 400 Bad Request")
        << Bad;
  // Control requests stay out of the request log.
  EXPECT_THAT(Camsim.Log(), ::testing::Not(HasSubstr("/control/")));
}

TEST(Camsim, AnswersOtherRequestsAsAServerShould) {
  TCamsimProcess Camsim;
  // Closed is whether the server ends the connection within the idle wait. The malformed and the
  // oversized request expect a close although neither asks for one.
  struct {
    std::string Request;
    std::string Status;
    bool Closed;
  } Cases[] = {
      {"GET /other HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"POST /axis-cgi/jpg/image.cgi HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", true},
      {"GET /axis-cgi/jpg/image.cgi?fault=bogus HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      // HTTP/1.0 without keep-alive: the answer ends the connection.
      {"GET /axis-cgi/jpg/image.cgi?resolution=4CIF HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      // HTTP/1.1 by default keeps it.
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {std::string("GET /") + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
  };
  for (const auto& C : Cases) {
    // Cut to 60 characters, since one request carries a path of 70000.
    SCOPED_TRACE(C.Request.substr(0, 60));
    // A kept connection ends by the 300 ms idle wait, which leaves Eof false.
    TRaw R = Fetch(Camsim.Port(), C.Request, 300);
    EXPECT_EQ(StatusLine(R.Bytes), C.Status);
    EXPECT_EQ(R.Eof, C.Closed);
  }
}

TEST(Camsim, ServesManyConnectionsOneAfterAnother) {
  TCamsimProcess Camsim;
  for (int i = 0; i < 200; ++i) {
    TRaw R = Fetch(Camsim.Port(), ImageRequest());
    // ASSERT stops at the first failure and names its round, where EXPECT could repeat it up to
    // 200 times.
    ASSERT_EQ(StatusLine(R.Bytes), "HTTP/1.1 200 OK") << "fetch " << i;
    ASSERT_TRUE(R.Eof);
  }
  EXPECT_EQ(Camsim.Stop(), 0);
}

TEST(Camsim, TerminationEndsEvenStuckConnectionsCleanly) {
  TCamsimProcess Camsim({"--fault", "silent"});
  // Three ways to be stuck: a client that sends nothing, one whose request gets no answer, and one
  // that no longer reads an endless body.
  int Idle = ConnectLoopback(Camsim.Port());
  int Silent = ConnectLoopback(Camsim.Port());
  int Endless = ConnectLoopback(Camsim.Port());
  ASSERT_TRUE(SendText(Silent, ImageRequest()));
  // The fault in the query wins over the start-up one, so this connection streams while the
  // process is otherwise silent.
  ASSERT_TRUE(SendText(Endless, ImageRequest("fault=endless")));
  ReadRaw(Endless, 200, 1 << 20); // it is sending now; let its buffers fill
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Camsim.Stop(), 0);
  // Well below the 5 s after which Stop() kills the process; a kill would also give -1 above.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
  // Closed only after the stop, so the clients' leaving cannot be what freed the server.
  for (int Fd : {Idle, Silent, Endless})
    close(Fd);
}

TEST(Camsim, CommandLine) {
  std::string Out;
  EXPECT_EQ(RunCamsim({"-h"}, &Out), 0);
  EXPECT_THAT(Out, HasSubstr("usage: camsim"));
  EXPECT_THAT(Out, HasSubstr("--fault"));
  // Status 2 stands for a command line camsim rejects: unknown names, a missing value, a port
  // above 65535, a path without its leading slash or one that takes the control path, and a frame
  // rate that is zero or no number.
  for (const std::vector<std::string>& Bad : {std::vector<std::string>{"--fault", "bogus"},
                                              {"--port", "70000"},
                                              {"--port"},
                                              {"--what"},
                                              {"--path", "snap.jpg"},
                                              {"--path", "/control/fault"},
                                              {"--mjpeg", "0"},
                                              {"--mjpeg", "x"}})
    EXPECT_EQ(RunCamsim(Bad), 2) << Bad[0];
  // Status 1 is for options that are well formed but give no listening socket.
  EXPECT_EQ(RunCamsim({"--bind", "not-an-address", "--port", "0"}), 1);

  // A port already taken is a clear failure, not a silent exit.
  TCamsimProcess First;
  EXPECT_EQ(RunCamsim({"--port", std::to_string(First.Port())}), 1);
}

namespace {

// The whole frames in the body of an MJPEG stream as camsim frames them.
std::vector<std::string> StreamFrames(const std::string& Raw) {
  std::vector<std::string> Frames;
  const std::string Marker = "--camsimframe\r\n";
  // Going on from Pos + 1 finds the next marker. A frame still incomplete at the end of the
  // recording stops the loop and is left out.
  for (size_t Pos = Raw.find(Marker); Pos != std::string::npos; Pos = Raw.find(Marker, Pos + 1)) {
    const size_t Length = Raw.find("Content-Length: ", Pos);
    const size_t Body = Raw.find("\r\n\r\n", Pos);
    if (Length == std::string::npos || Body == std::string::npos)
      break;
    // 16 is the length of "Content-Length: "; stoul then stops at the CR after the digits.
    const size_t Size = std::stoul(Raw.substr(Length + 16));
    // The data starts 4 past Body, behind the blank line. With Body at 100 and a Size of 5000, Raw
    // must hold at least 5104 bytes.
    if (Body + 4 + Size > Raw.size())
      break;
    Frames.push_back(Raw.substr(Body + 4, Size));
  }
  return Frames;
}

} // namespace

TEST(Camsim, ServesAtAnotherPathAndAStreamOfItsOwn) {
  TCamsimProcess Camsim({"--path", "/cgi-bin/snapshot.cgi", "--mjpeg", "20"});
  TRaw Moved = Fetch(Camsim.Port(), "GET /cgi-bin/snapshot.cgi?channel=1 HTTP/1.1\r\nHost: c\r\n"
                                    "Connection: close\r\n\r\n");
  ExpectPicture(BodyOf(Moved.Bytes));
  // --path moves the picture: the usual address no longer serves it.
  EXPECT_EQ(StatusLine(Fetch(Camsim.Port(), ImageRequest()).Bytes), "HTTP/1.1 404 Not Found");

  // 20 frames a second: about ten in half a second, each a whole picture.
  const int Fd = ConnectLoopback(Camsim.Port());
  ASSERT_TRUE(SendText(Fd, "GET /mjpg/video.mjpg HTTP/1.1\r\nHost: c\r\n\r\n"));
  TRaw Stream;
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < Until) {
    char Buffer[65536];
    // MSG_DONTWAIT lets the loop look at its deadline even when no data is there. ReadRaw would
    // not do: frames about 50 ms apart keep renewing a longer idle wait.
    const ssize_t N = recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (N > 0)
      Stream.Bytes.append(Buffer, static_cast<size_t>(N));
    else
      usleep(5 * 1000);
  }
  close(Fd);
  EXPECT_EQ(HeaderValue(Stream.Bytes, "Content-Type"),
            "multipart/x-mixed-replace; boundary=camsimframe");
  const std::vector<std::string> Frames = StreamFrames(BodyOf(Stream.Bytes));
  // The wide range around ten allows for a slow machine, yet still fails a stream that stalls or
  // sends without pacing.
  EXPECT_GE(Frames.size(), 4u);
  EXPECT_LE(Frames.size(), 40u);
  for (const std::string& Frame : Frames)
    ExpectPicture(Frame);
}

TEST(Camsim, FrozenServesTheSamePictureUntilTheFaultEnds) {
  TCamsimProcess Camsim({"--fault", "frozen"});
  const std::string First = BodyOf(Fetch(Camsim.Port(), ImageRequest()).Bytes);
  // Longer than a second, so an unfrozen camera would surely have a new picture by now.
  usleep(1100 * 1000);
  EXPECT_EQ(BodyOf(Fetch(Camsim.Port(), ImageRequest()).Bytes), First);
  // The camera thaws: this second's picture again.
  const std::string Thawed = BodyOf(Fetch(Camsim.Port(), ImageRequest("fault=none")).Bytes);
  ExpectPicture(Thawed);
  // Sent in one request, fault=none overrides the start-up fault, and the picture must differ from
  // the frozen one.
  EXPECT_NE(Thawed, First);
}
