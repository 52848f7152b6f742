// Numbered replies against a scripted server: single and multi-line codes,
// +OK / -ERR, refused codes, commands, and a reply cut short by the close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FakeServer.h"
#include "transport/IdReplyError.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

Strings LinesOf(const TStrings& AStrings) {
  Strings out;
  for (int i = 0; i < AStrings.Count(); ++i)
    out.push_back(AStrings[i]);
  return out;
}

class ReplyTest : public ::testing::Test {
protected:
  void Open(FakeServer& AServer) {
    Client.Host = "127.0.0.1";
    Client.Port = AServer.Port();
    Client.OpenConnection();
  }
  TIdTCPClient Client{nullptr};
};

TEST_F(ReplyTest, ReadsCodesOfEveryShape) {
  struct Row {
    std::string Sent;
    Strings Lines;
    int16_t Code;
  };
  const Row Rows[] = {
      {"250 ok\r\n", {"250 ok"}, 250},
      {"250-first\r\n250-second\r\n250 last\r\n", {"250-first", "250-second", "250 last"}, 250},
      // The end mark is compared without regard to case; other lines in between belong to it.
      {"abc-one\r\nabd two\r\nABC end\r\n", {"abc-one", "abd two", "ABC end"}, 0},
      // A line too short for code and mark ends the reply too.
      {"211-status\r\nok\r\n", {"211-status", "ok"}, 0},
      {"\r\n  \r\n\t\r\n220 ready\r\n", {"220 ready"}, 220},
      {"+ok ready\r\n", {"+ok ready"}, 1},
      {"-ERR no\r\n", {"-ERR no"}, 0},
      {"hello\r\n", {"hello"}, 0},
      {"99\r\n", {"99"}, 99},
      {"$1F not decimal\r\n", {"$1F not decimal"}, 0},
  };
  for (const Row& row : Rows) {
    SCOPED_TRACE(row.Sent);
    FakeServer server({Send(row.Sent + "next\r\n")});
    Open(server);
    EXPECT_EQ(Client.ReadReply(), row.Code);
    EXPECT_EQ(Client.ReplyCode, row.Code);
    EXPECT_EQ(LinesOf(*Client.ReplyLines), row.Lines);
    EXPECT_EQ(Client.LastReplyLine(), row.Lines.back());
    // Nothing beyond the reply was taken.
    EXPECT_EQ(Client.ReadLine(), "next");
    Client.CloseConnection();
  }
}

TEST_F(ReplyTest, CodesOutsideTheAllowedListRaiseWithTheLastLine) {
  FakeServer server({Send("250-first\r\n250 last\r\n250 again\r\n500 bad\r\n")});
  Open(server);
  try {
    Client.ReadReply({200, 201});
    FAIL() << "no exception";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyNumber, 250);
    EXPECT_EQ(e.Message, "250 last");
  }
  EXPECT_EQ(LinesOf(*Client.ReplyLines), (Strings{"250-first", "250 last"}));
  EXPECT_EQ(Client.ReadReply({200, 250}), 250);
  EXPECT_EQ(Client.ReadReply({}), 500); // an empty list accepts every code
  EXPECT_EQ(Client.CheckReplyCode(-7, {-7}), -7);
}

TEST_F(ReplyTest, RaiseReplyErrorAsRaisesTheGivenClass) {
  FakeServer server({Send("-ERR mailbox locked\r\n")});
  Open(server);
  Client.ReadReply();
  const TIdExceptionClass cls = ExceptionClassOf<EIdSocksAuthError>();
  EXPECT_EQ(cls.ClassName, "EIdSocksAuthError");
  try {
    Client.RaiseReplyErrorAs(cls);
    FAIL() << "no exception";
  } catch (const EIdSocksAuthError& e) {
    EXPECT_EQ(e.Message, "-ERR mailbox locked");
  }
  try {
    Client.RaiseReplyError();
    FAIL() << "no exception";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.ReplyNumber, 0);
    EXPECT_EQ(e.Message, "-ERR mailbox locked");
  }
}

TEST_F(ReplyTest, SendCommandWritesALineUnlessGivenTheNulMarker) {
  FakeServer server({Send("220 hello\r\n"), Expect("NOOP\r\n"), Send("250 ok\r\n"), Expect("\r\n"),
                     Send("500 empty\r\n"), Expect("QUIT\r\n"), Send("221 bye\r\n")});
  Open(server);
  EXPECT_EQ(Client.SendCommand(std::string(1, '\0'), {220}), 220);
  EXPECT_EQ(Client.SendCommand("NOOP", {250}), 250);
  EXPECT_EQ(Client.SendCommand(""), 500);
  EXPECT_EQ(Client.SendCommand("QUIT", {221}), 221);
  server.Wait();
  EXPECT_EQ(server.Failures(), Strings{});
  EXPECT_EQ(server.Received(), "NOOP\r\n\r\nQUIT\r\n");
}

TEST_F(ReplyTest, CloseInsideAReplyKeepsTheLinesRead) {
  FakeServer server({Send("250-first\r\n250-sec"), Close()});
  Open(server);
  EXPECT_THROW(Client.ReadReply(), EIdConnClosedGracefully);
  EXPECT_EQ(LinesOf(*Client.ReplyLines), Strings{"250-first"});
  EXPECT_EQ(Client.LastReplyLine(), "250-first");
}

// A server that continues a reply without end is cut off at the named limits,
// whichever it reaches first, and the connection's own line bound is kept.
TEST_F(ReplyTest, EndlessContinuationsAreRefusedAtTheLimits) {
  std::string manyLines;
  for (int i = 0; i < IdMaxReplyLines + 5; ++i)
    manyLines += "250-line\r\n";
  std::string bigLines;
  const std::string big = "250-" + std::string(2000, 'b') + "\r\n";
  for (int i = 0; i <= IdMaxReplyBytes / 2000 + 1; ++i) // fewer lines than the line limit
    bigLines += big;
  const struct {
    const char* What;
    std::string Sent;
  } Rows[] = {
      {"too many lines", manyLines},
      {"too many bytes", bigLines + "250 end\r\n"},
      {"one endless line", "250-first\r\n250-" + std::string(IdMaxReplyBytes + 10, 'x')},
  };
  for (const auto& row : Rows) {
    SCOPED_TRACE(row.What);
    FakeServer server({Send(row.Sent)});
    Open(server);
    Client.ReadTimeout = 2000; // a reply read without limit would wait here for ever
    try {
      Client.ReadReply();
      ADD_FAILURE() << "no exception";
    } catch (const EIdReplyTooLong& e) {
      EXPECT_EQ(e.Message, "Reply longer than " + std::to_string(IdMaxReplyLines) + " lines or " +
                               std::to_string(IdMaxReplyBytes) + " bytes.");
    }
    EXPECT_LE(Client.ReplyLines->Count(), IdMaxReplyLines);
    EXPECT_EQ(Client.MaxLineLength, IdDefaultMaxLineLength);
    Client.CloseConnection();
  }
}

} // namespace
