// The buffered TCP connection against scripted loopback peers: line reads,
// the peer's close and its notifications, stream reads and writes, work
// events, the ASCII filter, the time and line limits, and file sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "stack/IdStack.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LoopbackConnect.h"
#include "transport/IdAntiFreezeBase.h"
#include "transport/IdTCPConnection.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

// A fixed seed yields the same bytes on every run, so a failure can be repeated. The bytes may
// include NUL, CR and LF, which catches code that treats a body as text.
std::string RandomBytes(size_t N, unsigned Seed) {
  std::mt19937 rng(Seed);
  std::string s(N, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

// A connection whose status, close and work notifications land in one log.
class ConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    Conn.OnStatus = [this](TObject* sender, TIdStatus, const std::string& text) {
      EXPECT_EQ(sender, &Conn);
      Events.push_back(text);
    };
    Conn.OnDisconnected = [this](TObject* sender) {
      EXPECT_EQ(sender, &Conn);
      Events.push_back("OnDisconnected");
    };
  }
  // Kept apart from SetUp so that a test can do its preparing reads and writes first and log only
  // the work that follows. A read of ten bytes may leave "begin r 10", "r 5", "end r".
  void LogWork() {
    Conn.OnWorkBegin = [this](TObject*, TWorkMode m, int32_t n) {
      Work.push_back(std::string(m == wkRead ? "begin r " : "begin w ") + std::to_string(n));
    };
    Conn.OnWork = [this](TObject*, TWorkMode m, int32_t n) {
      Work.push_back(std::string(m == wkRead ? "r " : "w ") + std::to_string(n));
    };
    Conn.OnWorkEnd = [this](TObject*, TWorkMode m) {
      Work.push_back(m == wkRead ? "end r" : "end w");
    };
  }
  // Connects without adding to Events, so tests can compare the whole log with ClosedOnce.
  void Open(FakeServer& S) { ConnectLoopback(Conn, S.Port()); }

  // The full notification sequence of one close. Comparing all of Events with it also shows that
  // the sequence ran just once.
  const Strings ClosedOnce{"Disconnecting from 127.0.0.1.", "Not connected.", "OnDisconnected"};
  TIdTCPConnection Conn{nullptr};
  Strings Events;
  Strings Work;
};

// ---------------------------------------------------------------- ReadLine

struct LineCase {
  std::string Input;
  // Empty selects the default: a line ends at LF, and one CR directly before it is dropped.
  std::string Terminator;
  Strings Lines;
  std::string Left; // what stays after the lines
};

// The rows pin the edges. Only one CR goes with the default terminator, so "abc\r\r\n" gives
// "abc\r", and with "X" a CR stays in the line. In "x<E<END>" the false start "<E" belongs to the
// line. The last row needs its length spelled out because it holds a NUL.
const LineCase LineCases[] = {
    {"abc\r\n", "", {"abc"}, ""},
    {"abc\n", "", {"abc"}, ""},
    {"abc\r\r\n", "", {"abc\r"}, ""},
    {"\r\n", "", {""}, ""},
    {"one\ntwo\r\n\nthree\n", "", {"one", "two", "", "three"}, ""},
    {"abc\r\ndef", "\r\n", {"abc"}, "def"},
    {"aXbX", "X", {"a", "b"}, ""},
    {"ab\rX", "X", {"ab\r"}, ""},
    {"a<END>b<EN", "<END>", {"a"}, "b<EN"},
    {"x<E<END>", "<END>", {"x<E"}, ""},
    {std::string("n\0l\n", 4), "", {std::string("n\0l", 3)}, ""},
};

// Runs one case against a server script and checks the lines and the rest.
void CheckLines(const LineCase& K, std::vector<Step> Script, const std::string& How) {
  // The close ends the ReadUntilClosed below, which returns what no line has taken. For
  // "a<END>b<EN" that is "b<EN", an unfinished terminator.
  Script.push_back(Close());
  FakeServer server(std::move(Script));
  TIdTCPConnection conn(nullptr);
  ConnectLoopback(conn, server.Port());
  for (const auto& want : K.Lines) {
    EXPECT_EQ(conn.ReadLine(K.Terminator, WaitForever), want) << How;
    EXPECT_FALSE(conn.LineTimedOut);
  }
  EXPECT_EQ(conn.ReadUntilClosed(), K.Left) << How;
}

TEST(ConnectionReadLine, TerminatorsGiveTheSameLinesHoweverTheBytesArrive) {
  for (const auto& k : LineCases) {
    CheckLines(k, {Send(k.Input)}, "whole: " + k.Input);
    // Tries each place where the input can be split. "abc\r\n" has five bytes and is cut at 1 to
    // 4; the cut at 4 parts CR from LF. The short pause gives the two pieces a chance to arrive in
    // separate receives.
    for (size_t cut = 1; cut < k.Input.size(); ++cut)
      CheckLines(k, {Send(k.Input.substr(0, cut)), SleepMs(3), Send(k.Input.substr(cut))},
                 "cut at " + std::to_string(cut) + ": " + k.Input);
    CheckLines(k, {SendInPieces(k.Input, 1, 1)}, "bytewise: " + k.Input);
  }
}

TEST_F(ConnectionTest, FiniteTimeOutKeepsThePartialLineForTheNextCall) {
  FakeServer server({Send("ab"), Expect("go"), Send("c\r\n")});
  Open(server);
  // Each short read times out, returns an empty string and sets LineTimedOut, but keeps what it
  // received. The loop goes on until both bytes are queued.
  for (int i = 0; i < 100 && Conn.InputSize() < 2; ++i) {
    EXPECT_EQ(Conn.ReadLine("", 10), "");
    EXPECT_TRUE(Conn.LineTimedOut);
  }
  EXPECT_EQ(Conn.InputSize(), 2);
  EXPECT_EQ(Conn.ReadLine("", 10), "");
  EXPECT_TRUE(Conn.LineTimedOut);
  // The server holds back the rest of the line until it reads this, so the time-outs above cannot
  // meet a finished line.
  Conn.WriteText("go");
  // The kept "ab" and the new "c" come back as one line, and the flag from the earlier time-outs
  // is cleared.
  EXPECT_EQ(Conn.ReadLine("", 1000), "abc");
  EXPECT_FALSE(Conn.LineTimedOut);
  EXPECT_TRUE(Events.empty());
}

TEST_F(ConnectionTest, ReadNonBlankLineSkipsBlankLinesAndTrims) {
  // Lines of spaces or tabs count as blank just like empty ones, so three lines are passed over
  // before "  x y " is returned without its outer spaces.
  FakeServer server({Send("  \r\n\t\n\n  x y \r\n")});
  Open(server);
  EXPECT_EQ(Conn.ReadNonBlankLine(), "x y");
}

// ---------------------------------------------------------------- the peer's close

TEST_F(ConnectionTest, CloseAfterAnUnterminatedLine) {
  FakeServer server({Send("abc"), Close()});
  Open(server);
  // The close arrives while "abc" waits for its LF. This call reports that like a time-out, with
  // an empty result and the flag set, and leaves the three bytes queued.
  EXPECT_EQ(Conn.ReadLine(), "");
  EXPECT_TRUE(Conn.LineTimedOut);
  EXPECT_EQ(Events, ClosedOnce);
  // From now on ReadLine raises, even with bytes still in the queue. ExtractInput is the way to
  // get them out.
  EXPECT_THROW(Conn.ReadLine(), EIdConnClosedGracefully);
  EXPECT_EQ(Conn.ExtractInput(3), "abc");
  EXPECT_THROW(Conn.ReadLine(), EIdConnClosedGracefully);
  EXPECT_EQ(Events, ClosedOnce);
}

TEST_F(ConnectionTest, CloseWithNothingQueuedRaisesOnlyWhenAsked) {
  {
    FakeServer server({Close()});
    Open(server);
    try {
      // With an empty queue the first ReadLine already raises, unlike the case with an unfinished
      // line. The close is still notified in full and the socket released.
      Conn.ReadLine();
      FAIL() << "no exception at the peer's close";
    } catch (const EIdConnClosedGracefully& e) {
      EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    EXPECT_EQ(Events, ClosedOnce);
    EXPECT_FALSE(Conn.SocketHandle->HasSocket());
  }
  Events.clear();
  {
    FakeServer server({Close()});
    Open(server);
    // ReadNextChunk reports the same close by an empty result instead of an exception, so its
    // caller has to ask IsConnected.
    EXPECT_EQ(Conn.ReadNextChunk(), "");
    EXPECT_FALSE(Conn.IsConnected());
    EXPECT_EQ(Events, ClosedOnce);
  }
}

TEST_F(ConnectionTest, EveryLaterReadOrWriteRaisesWithoutNewNotifications) {
  FakeServer server({Close()});
  Open(server);
  // Reading to the close takes the close as the normal end. This uses up the one set of
  // notifications, and the calls below must not add to it.
  EXPECT_EQ(Conn.ReadUntilClosed(), "");
  ASSERT_EQ(Events, ClosedOnce);
  char buf[4];
  TMemoryStream ms;
  EXPECT_THROW(Conn.ReadLine(), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.ReadExact(buf, 4), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.ReadInt32(), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.ReadIntoStream(ms, 10), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.WriteLine("x"), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.WriteInt32(1), EIdConnClosedGracefully);
  // Reading to the close stays quiet on a closed connection too: it returns nothing and does not
  // raise.
  EXPECT_EQ(Conn.ReadUntilClosed(), "");
  EXPECT_FALSE(Conn.IsConnected());
  Conn.CloseConnection();
  EXPECT_EQ(Events, ClosedOnce);
}

TEST_F(ConnectionTest, NeverConnectedCountsAsClosedWithoutNotifications) {
  char buf[1];
  EXPECT_THROW(Conn.ReadLine(), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.ReadExact(buf, 1), EIdConnClosedGracefully);
  // An empty line still has its CR and LF to send, so this is a real write and raises, unlike the
  // empty WriteText below.
  EXPECT_THROW(Conn.WriteLine(""), EIdConnClosedGracefully);
  EXPECT_THROW(Conn.WriteBlock("x", 1), EIdConnClosedGracefully);
  EXPECT_NO_THROW(Conn.WriteText("")); // nothing to send, nothing checked
  EXPECT_FALSE(Conn.IsConnected());
  // Closing a connection that was never opened does nothing and notifies no one.
  Conn.CloseConnection();
  EXPECT_TRUE(Events.empty());
}

TEST_F(ConnectionTest, ShortBlockAtTheCloseRaisesInsteadOfWaitingForever) {
  FakeServer server({Send("ab"), Close()});
  Open(server);
  // An Int32 needs four bytes and only two come before the close.
  EXPECT_THROW(Conn.ReadInt32(), EIdConnClosedGracefully);
  EXPECT_EQ(Conn.ExtractInput(2), "ab"); // the bytes stay readable
  EXPECT_EQ(Events, ClosedOnce);
}

TEST_F(ConnectionTest, ResetByPeerIsASocketErrorAndKeepsTheSocket) {
  // Waiting for the client's byte makes sure that the connection is fully set up before it is
  // reset.
  FakeServer server({Expect("x"), Reset()});
  Open(server);
  Conn.WriteText("x");
  // From here on the name hides the script step Reset(), which the server's script has already
  // used above.
  bool Reset = false;
  try {
    Conn.ReadLine();
    FAIL() << "no exception after a reset";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode, WSAECONNRESET);
    Reset = true;
#ifdef _WIN32
  } catch (const EIdConnClosedGracefully&) {
    // Wine at times hands the reset of a loopback peer over as an orderly
    // end, which takes the orderly end's own way (tested elsewhere).
#endif
  }
  if (Reset) {
    // A reset is raised as an error and not handled as a close: no notifications come, and the
    // socket stays until the caller closes it.
    EXPECT_TRUE(Events.empty());
    EXPECT_TRUE(Conn.SocketHandle->HasSocket());
  }
}

TEST_F(ConnectionTest, ResetForConnectDropsTheQueueAndForgetsTheClose) {
  FakeServer server({Send("abc"), Close()});
  Open(server);
  // Leaves the connection with three queued bytes and a noted close, the two things the reset has
  // to remove.
  EXPECT_EQ(Conn.ReadLine(), "");
  Conn.ResetForConnect();
  EXPECT_EQ(Conn.InputSize(), 0);
  EXPECT_FALSE(Conn.PeerClosed);
  EXPECT_EQ(Conn.SocketHandle->RemoteIP(), "");
}

// ---------------------------------------------------------------- reading into streams

TEST_F(ConnectionTest, ReadIntoStreamWithLengthPrefix) {
  const std::string body = RandomBytes(256, 1);
  // The four prefix bytes are the length with the highest byte first: 00 00 01 00 is 256.
  FakeServer server({Send(std::string("\0\0\1\0", 4) + body + "tail")});
  Open(server);
  TMemoryStream ms;
  // A count of -1 together with false means that the length is read from the connection first.
  Conn.ReadIntoStream(ms, -1, false);
  EXPECT_EQ(ms.DataString(), body);
  // The terminator is the very next thing in the queue, so the line is empty. This shows that the
  // stream took exactly 256 bytes and left the rest.
  EXPECT_EQ(Conn.ReadLine("tail"), "");
}

TEST_F(ConnectionTest, ReadIntoStreamUntilCloseRaisesNothing) {
  const std::string body = RandomBytes(100000, 2);
  FakeServer server({Send(body.substr(0, 5000)), SleepMs(2), Send(body.substr(5000)), Close()});
  Open(server);
  TStringStream ss;
  // A count of -1 together with true reads until the peer closes. The close marks the end of the
  // body here, so it must not raise.
  EXPECT_NO_THROW(Conn.ReadIntoStream(ss, -1, true));
  EXPECT_EQ(ss.DataString(), body);
  EXPECT_EQ(Events, ClosedOnce);
}

TEST_F(ConnectionTest, ReadIntoStreamSizesOnceAndRaisesWhenTheBodyIsCut) {
  FakeServer server({Send(std::string(40, 'b')), Close()});
  Open(server);
  TMemoryStream ms;
  // Leaves the stream at position 10, where the body is to be added.
  ms.Write(std::string(10, 'a').data(), 10);
  int64_t sizeAtBegin = -1;
  Conn.OnWorkBegin = [&](TObject*, TWorkMode, int32_t max) {
    sizeAtBegin = ms.Size();
    EXPECT_EQ(max, 100);
  };
  bool ended = false;
  Conn.OnWorkEnd = [&](TObject*, TWorkMode) { ended = true; };
  EXPECT_THROW(Conn.ReadIntoStream(ms, 100, false), EIdConnClosedGracefully);
  // The stream already has its final size when the work begins: 10 bytes present plus 100
  // announced.
  EXPECT_EQ(sizeAtBegin, 110);
  EXPECT_TRUE(ended);
  // Ten old bytes and the forty that came. The stream keeps the size it was given, so the position
  // is what tells how much arrived.
  EXPECT_EQ(ms.Position(), 50);
  EXPECT_EQ(ms.DataString().substr(0, 50), std::string(10, 'a') + std::string(40, 'b'));
}

TEST_F(ConnectionTest, ReadIntoStreamOfZeroReadsNothingAndCutsTheStream) {
  FakeServer server({Send("xyz")});
  Open(server);
  TMemoryStream ms;
  ms.SetSize(20);
  ms.SetPosition(5);
  Conn.ReadIntoStream(ms, 0, false);
  // The stream is sized to its position plus the count, here 5 + 0, so the 15 bytes behind the
  // position are cut off.
  EXPECT_EQ(ms.Size(), 5);
  EXPECT_EQ(Conn.InputSize(), 0);
}

TEST_F(ConnectionTest, NegativeLengthPrefixRaisesAndReadsNothing) {
  // FF FF FF FE read as a signed 32-bit number is -2.
  FakeServer server({Send(std::string("\xFF\xFF\xFF\xFE", 4) + "body")});
  Open(server);
  TMemoryStream ms;
  try {
    Conn.ReadIntoStream(ms, -1, false);
    FAIL() << "a negative length was taken";
  } catch (const EIdTCPConnectionError& e) {
    EXPECT_STREQ(e.what(), "Negative length prefix: -2.");
  }
  // The check comes before the stream is sized or written.
  EXPECT_EQ(ms.Size(), 0);
}

// A memory stream subclass that must see every byte through its own Write.
class CountingMemoryStream : public TMemoryStream {
public:
  // A receive straight into the stream's memory would bypass this override and leave the count
  // short.
  int64_t Write(const void* Buffer, int64_t Count) override {
    Written += Count;
    return TMemoryStream::Write(Buffer, Count);
  }
  int64_t Written = 0;
};

TEST_F(ConnectionTest, MemoryStreamSubclassesAreWrittenThroughTheirOwnWrite) {
  const std::string body = RandomBytes(8 * IdDirectReceiveMinimum + 5, 4);
  FakeServer server({Send(body.substr(0, 3)), SleepMs(2), Send(body.substr(3))});
  Open(server);
  CountingMemoryStream s;
  Conn.ReadIntoStream(s, static_cast<int32_t>(body.size()), false);
  EXPECT_EQ(s.Written, static_cast<int64_t>(body.size()));
  // Compares with == inside EXPECT_TRUE so that a failure does not print the whole binary body.
  EXPECT_TRUE(s.DataString() == body);
}

TEST_F(ConnectionTest, QueuedBytesGoFirstAndAreNotCountedAsWork) {
  FakeServer server({Send("hello\nABCDE"), Expect("more"), Send("FGHIJ")});
  Open(server);
  EXPECT_EQ(Conn.ReadLine(), "hello");
  // ReadLine took more from the socket than its own line; these five bytes are what the next read
  // must use first.
  ASSERT_EQ(Conn.InputSize(), 5);
  // Sent before LogWork so that this write does not appear in the work log.
  Conn.WriteText("more");
  LogWork();
  TMemoryStream ms;
  Conn.ReadIntoStream(ms, 10, false);
  EXPECT_EQ(ms.DataString(), "ABCDEFGHIJ");
  // The begin event names all ten bytes, while the progress counts only the five that were
  // received during the call.
  EXPECT_EQ(Work, (Strings{"begin r 10", "r 5", "end r"}));
}

TEST_F(ConnectionTest, LargeBodiesArriveIntactInEveryKindOfStream) {
  const std::string body = RandomBytes(300000, 3);
  // A plain memory stream and a string stream take different paths into the stream, and both must
  // give the same result.
  for (int kind = 0; kind < 2; ++kind) {
    FakeServer server({Send(body.substr(0, 5)), SleepMs(2), Send(body.substr(5))});
    TIdTCPConnection conn(nullptr);
    ConnectLoopback(conn, server.Port());
    int32_t worked = 0;
    conn.OnWork = [&](TObject*, TWorkMode, int32_t n) { worked = n; };
    std::unique_ptr<TStream> s;
    if (kind == 0)
      s = std::make_unique<TMemoryStream>(); // received in place
    else
      s = std::make_unique<TStringStream>(); // through the scratch area
    // Puts the position at 3, so a body written to the start of the stream would show up as a
    // wrong result.
    s->Write("pre", 3);
    conn.ReadIntoStream(*s, static_cast<int32_t>(body.size()), false);
    std::string got = kind == 0 ? static_cast<TMemoryStream&>(*s).DataString()
                                : static_cast<TStringStream&>(*s).DataString();
    EXPECT_TRUE(got == "pre" + body) << "stream kind " << kind;
    EXPECT_EQ(s->Position(), s->Size());
    // The count is a running total, so its last value is the size of the body.
    EXPECT_EQ(worked, static_cast<int32_t>(body.size()));
  }
}

TEST_F(ConnectionTest, ReadUntilClosedReportsRunningTotals) {
  FakeServer server({Send("aaa"), SleepMs(5), Send("bb"), SleepMs(5), Send("c"), Close()});
  Open(server);
  LogWork();
  EXPECT_EQ(Conn.ReadUntilClosed(), "aaabbc");
  // The three pieces may arrive merged, so the number of progress entries is not fixed. What is
  // certain is the begin with 0 for an unknown size, the total 3 + 2 + 1 = 6 and the end.
  ASSERT_GE(Work.size(), 3u);
  EXPECT_EQ(Work.front(), "begin r 0");
  EXPECT_EQ(Work[Work.size() - 2], "r 6");
  EXPECT_EQ(Work.back(), "end r");
}

TEST_F(ConnectionTest, ReadUntilClosedReportsTheTotalOnceMoreAtTheClose) {
  FakeServer server({Send("abc"), Close()});
  Open(server);
  LogWork();
  EXPECT_EQ(Conn.ReadUntilClosed(), "abc");
  // The first "r 3" comes with the bytes, the second with the close that ends the read.
  EXPECT_EQ(Work, (Strings{"begin r 0", "r 3", "r 3", "end r"}));
}

// ---------------------------------------------------------------- writing

TEST_F(ConnectionTest, WritesSendExactlyTheirBytes) {
  FakeServer server({ReadUntilClose()});
  Open(server);
  Conn.WriteInt32(1, true);
  Conn.WriteInt32(1, false);
  Conn.WriteLine("");
  Conn.WriteText("");
  Conn.WriteLines(TStringList{"a", "b"});
  Conn.WriteBlock("\0z", 2);
  Conn.CloseConnection();
  server.Wait();
  // True sends the highest byte first, 00 00 00 01, and false gives 01 00 00 00. The empty line is
  // just CR LF and the empty text adds nothing, so the sum is 4 + 4 + 2 + 0 + 6 + 2 = 18 bytes.
  EXPECT_EQ(server.Received(), std::string("\0\0\0\1\1\0\0\0\r\na\r\nb\r\n\0z", 18));
}

TEST_F(ConnectionTest, SendStreamWithSizePrefixSendsTheRestInChunks) {
  FakeServer server({ReadUntilClose()});
  Open(server);
  LogWork();
  TMemoryStream ms;
  ms.Write("0123456789", 10);
  // Six of the ten bytes are left from here, and the prefix must state 6 and not 10.
  ms.SetPosition(4);
  Conn.SendBufferSize = 4;
  Conn.SendStream(ms, false, true);
  Conn.CloseConnection();
  server.Wait();
  EXPECT_EQ(server.Received(), std::string("\0\0\0\6", 4) + "456789");
  // With a buffer of 4 the six bytes go out as 4 and 2, logged as running totals. The four prefix
  // bytes are not counted as work.
  EXPECT_EQ(Work, (Strings{"begin w 6", "w 4", "w 6", "end w"}));
}

TEST_F(ConnectionTest, EachSendGivesTheAntiFreezeAChance) {
  class Counting : public TIdAntiFreezeBase {
  public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    void ProcessPending() override { ++Calls; }
    int Calls = 0;
  };
  FakeServer server({ReadUntilClose()});
  Open(server);
  // The object is never handed to the connection. Constructing it is enough for the sends to find
  // it.
  Counting af(nullptr);
  Conn.WriteLine("one");
  EXPECT_EQ(af.Calls, 0); // sends are not idle time
  af.OnlyWhenIdle = false;
  Conn.WriteLine("two");
  Conn.WriteInt32(3);
  // One call for each of the two writes made after the flag was cleared.
  EXPECT_EQ(af.Calls, 2);
}

// A stream that claims ten bytes and delivers three.
class HollowStream : public TStream {
public:
  int64_t Read(void* ABuffer, int64_t ACount) override {
    // At position 0 a request for ten bytes yields 3, and at position 3 it yields 0. The inner
    // maximum keeps the count from going negative after a seek past the data.
    int64_t n = std::min<int64_t>(ACount, std::max<int64_t>(0, 3 - Pos));
    std::memcpy(ABuffer, "abc" + Pos, static_cast<size_t>(n));
    Pos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
    // A seek from the end counts from the claimed ten bytes and not from the three that exist.
    Pos = (AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? Pos : 10) + AOffset;
    return Pos;
  }
  int64_t Size() override { return 10; }
  int64_t Pos = 0;
};

TEST_F(ConnectionTest, StreamThatRunsDryRaisesNoDataToRead) {
  FakeServer server({ReadUntilClose()});
  Open(server);
  LogWork();
  HollowStream s;
  try {
    Conn.SendStream(s);
    FAIL() << "no exception for a stream that ran dry";
  } catch (const EIdNoDataToRead& e) {
    EXPECT_STREQ(e.what(), "No data to read.");
  }
  // The end event must come even when the send fails, or a listener would wait for it after the
  // begin.
  EXPECT_EQ(Work.back(), "end w");
  Conn.CloseConnection();
  server.Wait();
  // The bytes read before the stream ran dry had already been sent.
  EXPECT_EQ(server.Received(), "abc");
}

TEST_F(ConnectionTest, SendFileBothWaysDeliversTheWholeFile) {
  const std::string body = RandomBytes(200000, 4);
  const std::string path = ::testing::TempDir() + "/sendfile_test.bin";
  // The temporary file object is closed at the end of this statement, so the whole body is on disk
  // before SendFile opens it.
  std::ofstream(path, std::ios::binary) << body;
  for (bool transmit : {true, false}) {
    FakeServer server({ReadUntilClose()});
    TIdTCPConnection conn(nullptr);
    ConnectLoopback(conn, server.Port());
    int32_t begin = -1;
    conn.OnWorkBegin = [&](TObject*, TWorkMode, int32_t n) { begin = n; };
    EXPECT_EQ(conn.SendFile(path, transmit), static_cast<int32_t>(body.size()));
    // The server's script reads until the close, so Wait would not return without this.
    conn.CloseConnection();
    server.Wait();
    EXPECT_TRUE(server.Received() == body) << "transmit " << transmit;
    // The kernel path reports no work; the stream path brackets the file.
    EXPECT_EQ(begin, transmit ? -1 : static_cast<int32_t>(body.size()));
  }
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- filter and limits

TEST_F(ConnectionTest, ASCIIFilterClearsTheHighBit) {
  // With the high bit cleared, 0xC1 becomes 0x41, "A", and 0xE2 becomes 0x62, "b". The filter has
  // to run before the search for the terminator, since the line end exists only in filtered form.
  FakeServer server({Send("\xC1\xE2\x8A")});
  Open(server);
  Conn.ASCIIFilter = true;
  EXPECT_EQ(Conn.ReadLine(), "Ab"); // 0x8A became LF
}

TEST_F(ConnectionTest, ReadTimeoutBoundsUnlimitedWaitsOnly) {
  FakeServer server({}); // accepts and stays silent
  Open(server);
  // Limits the reads that carry no time-out of their own. They raise EIdReadTimeout, while a
  // ReadLine with an explicit time-out returns an empty string.
  Conn.ReadTimeout = 30;
  try {
    Conn.ReadLine();
    FAIL() << "a silent peer was waited for without limit";
  } catch (const EIdReadTimeout& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_EQ(Conn.ReadLine("", 10), ""); // an explicit time-out keeps its meaning
  EXPECT_TRUE(Conn.LineTimedOut);
  char buf[4];
  EXPECT_THROW(Conn.ReadExact(buf, 4), EIdReadTimeout);
  LogWork();
  TMemoryStream ms;
  EXPECT_THROW(Conn.ReadIntoStream(ms, 10), EIdReadTimeout);
  EXPECT_THROW(Conn.ReadUntilClosed(), EIdReadTimeout);
  // Both reads had begun their work when the time ran out, and each still reports its end.
  EXPECT_EQ(Work, (Strings{"begin r 10", "end r", "begin r 0", "end r"}));
  // A time-out does not close the connection or notify anyone, so the caller may go on reading.
  EXPECT_TRUE(Conn.IsConnected());
  EXPECT_TRUE(Events.empty());
}

struct LengthCase {
  std::string Input;
  std::string Terminator;
  bool TooLong;
};

TEST(ConnectionMaxLineLength, LongerLinesRaiseAndLeaveTheQueue) {
  // The limit counts the line without its ending: "12345\r\n" passes with a limit of 5 although
  // six bytes stand before the LF. The last row has no terminator at all and must raise as soon as
  // the queue is seen to be too long.
  const LengthCase cases[] = {
      {"12345\n", "", false},       {"12345\r\n", "", false},     {"123456\n", "", true},
      {"12345\r\n", "\r\n", false}, {"123456\r\n", "\r\n", true}, {"1234567", "", true},
  };
  for (const auto& k : cases) {
    FakeServer server({Send(k.Input)});
    TIdTCPConnection conn(nullptr);
    ConnectLoopback(conn, server.Port());
    conn.MaxLineLength = 5;
    // Brings the whole input into the queue first, so the result does not depend on how the bytes
    // arrive.
    while (conn.InputSize() < static_cast<int32_t>(k.Input.size()))
      conn.PollPeerClosed(true);
    if (k.TooLong) {
      EXPECT_THROW(conn.ReadLine(k.Terminator, 50), EIdLineTooLong) << k.Input;
      // The refused line is still queued in full, so the caller decides what to do with it.
      EXPECT_EQ(conn.ExtractInput(conn.InputSize()), k.Input);
    } else {
      EXPECT_EQ(conn.ReadLine(k.Terminator, 50).substr(0, 5), "12345") << k.Input;
    }
  }
}

TEST(ConnectionMaxLineLength, EndlessLineStopsAfterOneReceive) {
  FakeServer server({Send(std::string(1 << 20, 'a'))});
  TIdTCPConnection conn(nullptr);
  ConnectLoopback(conn, server.Port());
  conn.MaxLineLength = 1000;
  try {
    conn.ReadLine();
    FAIL() << "an endless line was accepted";
  } catch (const EIdLineTooLong& e) {
    EXPECT_STREQ(e.what(), "Line too long.");
  }
  // The length is checked after each receive, so the queue may pass the limit by one receive at
  // most and not grow to the full mebibyte sent.
  EXPECT_LE(conn.InputSize(), 1000 + conn.RecvBufferSize());
}

// ---------------------------------------------------------------- past 2 GiB

// Takes every send without looking at the bytes.
class SinkIntercept : public TIdConnectionIntercept {
public:
  // HandlesSend makes the connection pass its sends to HookSend instead of the socket.
  SinkIntercept() : TIdConnectionIntercept(nullptr) { HandlesSend = true; }
  int32_t HookSend(const void*, int32_t AByteCount) override {
    Taken += AByteCount;
    ++Sends;
    return AByteCount;
  }
  // 64 bits wide because the test's total of 2^31 does not fit an int32_t.
  int64_t Taken = 0;
  int32_t Sends = 0;
};

// Asks for 2 MiB pages over the whole 2 MiB stretches of a fresh block: 2 GiB
// then takes a thousand page faults instead of half a million.
void PreferHugePages(char* AData, size_t ASize) {
  constexpr uintptr_t Huge = 2u << 20;
  // The start is rounded up and the end down, so only whole stretches inside the block are named.
  // A 6 MiB block at address 3 MiB gives 4 to 8 MiB, which is two pages.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(AData) + Huge - 1) & ~(Huge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(AData) + ASize) & ~(Huge - 1);
#ifdef _WIN32
  (void)from;
  (void)to;
#else
  // A small block may hold no whole stretch, and then the end lies at or before the start. The
  // result of the call is ignored, since only speed depends on it.
  if (to > from)
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

// A stream of any size that keeps no bytes: it counts what is written, and
// claims the size it is given.
class SizeOnlyStream : public TStream {
public:
  explicit SizeOnlyStream(int64_t ASize = 0) : FSize(ASize) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    // Both fields have 64 bits, so the totals stay exact past 2^31. The size grows only when a
    // write passes the old end.
    FPosition += Count;
    FSize = std::max(FSize, FPosition);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPosition = (Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize) + Offset;
    return FPosition;
  }
  void SetSize(int64_t NewSize) override { FSize = NewSize; }

private:
  int64_t FSize;
  int64_t FPosition = 0;
};

// Hands out filler bytes in place of the socket until it has given ATotal.
class SourceIntercept : public TIdConnectionIntercept {
public:
  explicit SourceIntercept(int64_t ATotal) : TIdConnectionIntercept(nullptr), Left(ATotal) {
    HandlesReceive = true;
  }
  int32_t HookReceive(void* ABuffer, int32_t ABufferSize) override {
    // The minimum is taken in 64 bits and is at most ABufferSize, so the narrowing loses nothing.
    // The last call with data may fill only part of the buffer.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(Left, ABufferSize));
    std::memset(ABuffer, 'z', static_cast<size_t>(n));
    Left -= n;
    return n; // 0 once everything is given: the close
  }
  int64_t Left;
};

TEST_F(ConnectionTest, StreamCountsPast2GiBAreNeverCut) {
  // The server's byte keeps the socket readable; the intercept supplies the data.
  FakeServer server({Send("x")});
  Open(server);
  // 2147483748, which is 101 more than an int32_t can hold.
  const int64_t total = (int64_t(1) << 31) + 100;
  SourceIntercept source(total);
  Conn.SetIntercept(&source);
  Conn.SetInterceptEnabled(true);
  // A buffer of 1 MiB keeps the number of receives near two thousand.
  Conn.SetRecvBufferSize(1 << 20);
  SizeOnlyStream sink;
  Conn.ReadIntoStream(sink, -1, true);
  EXPECT_EQ(sink.Size(), total);
  // Detached before the next connection, whose traffic must go through the real socket so that the
  // server can report what it received.
  Conn.SetIntercept(nullptr);

  // A length prefix cannot state such a size: refused before a byte is sent.
  FakeServer other({ReadUntilClose()});
  Open(other);
  SizeOnlyStream big(total);
  // The prefix has 32 bits. The check must come before the first send, because a peer that has
  // part of a message cannot be told to forget it.
  EXPECT_THROW(Conn.SendStream(big, true, true), EIdTCPConnectionError);
  Conn.CloseConnection();
  other.Wait();
  EXPECT_EQ(other.Received(), "");
}

// The one test that holds 2 GiB, once: the same bytes are first a queued line
// (the queue is a window onto them) and then the text to send.
TEST(ConnectionPast2GiB, LinesAreRefusedWholeAndTextsSentWhole) {
  // Reserving gets the memory without filling it. The page request has to come before resize
  // touches the bytes, and resize stays within the capacity, so the block does not move.
  std::string text;
  text.reserve(size_t(1) << 31);
  PreferHugePages(text.data(), text.capacity());
  text.resize(size_t(1) << 31, 'x');

  TIdTCPConnection conn(nullptr);
  text.back() = '\n'; // a line of 2^31 - 1 bytes and its LF
  conn.InputQueue->AttachExternal(text.data(), static_cast<int64_t>(text.size()));
  // The queue holds 2^31 bytes, one more than an int32_t can state, so InputSize stops at the
  // largest value instead of turning negative.
  EXPECT_EQ(conn.InputSize(), INT32_MAX);
  EXPECT_THROW(conn.ReadLine(), EIdLineTooLong);
  // Read from the queue itself, whose 64-bit size shows that the refused line lost no byte.
  EXPECT_EQ(conn.InputQueue->Size(), static_cast<int64_t>(text.size()));
  // Ends the queue's view of the text before the connection is opened and the same bytes are sent.
  conn.InputQueue->Clear();

  FakeServer server({});
  ConnectLoopback(conn, server.Port());
  SinkIntercept sink;
  conn.SetIntercept(&sink);
  conn.SetInterceptEnabled(true);
  conn.WriteText(text);
  EXPECT_EQ(sink.Taken, static_cast<int64_t>(text.size()));
  // A single send takes an int32_t count, so 2^31 bytes need at least two.
  EXPECT_GE(sink.Sends, 2);
  conn.SetIntercept(nullptr);
}

} // namespace
