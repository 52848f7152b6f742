// TransferTimeout: one deadline for a whole exchange, against peers whose
// every single wait is short but whose answer never ends in time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/IdHTTP.h"
#include "tests/support/FakeServer.h"

namespace {

using namespace testsupport;

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

class TransferTimeoutTest : public ::testing::Test {
protected:
  std::string Url(const FakeServer& AServer) const {
    return "http://127.0.0.1:" + std::to_string(AServer.Port()) + "/snap";
  }
  // The exception GetToStream raised, or the empty text when it did not raise one.
  std::string TimeoutOf(const FakeServer& AServer) {
    try {
      Http.GetToStream(Url(AServer), Body);
    } catch (const EIdTransferTimeout& E) {
      return E.Message;
    } catch (const std::exception& E) {
      return std::string("other exception: ") + E.what();
    }
    return "";
  }

  TIdHTTP Http{nullptr};
  TMemoryStream Body;
};

TEST_F(TransferTimeoutTest, EndsAnAnswerThatTricklesAndAnAnswerThatNeverComes) {
  struct Case {
    const char* Name;
    int32_t ReadTimeout;
    std::vector<Step> Script;
  };
  // Each byte of the trickle comes well within ReadTimeout; the 100 bytes
  // would take two seconds.
  const Case Cases[] = {
      {"trickle",
       500,
       {ReadUntil("\r\n\r\n"), Send(kHead), SendInPieces(std::string(100, 'x'), 1, 20)}},
      {"trickle in the header",
       500,
       {ReadUntil("\r\n\r\n"), SendInPieces(kHead + std::string(100, 'x'), 1, 20)}},
      {"silent, no read limit", 0, {ReadUntil("\r\n\r\n")}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    FakeServer Server(C.Script);
    Http.ReadTimeout = C.ReadTimeout;
    Http.TransferTimeout = 150;
    Body.Clear();
    EXPECT_EQ(TimeoutOf(Server), "Transfer timed out after 150 ms.");
    EXPECT_FALSE(Http.SocketHandle->HasSocket());
  }
}

TEST_F(TransferTimeoutTest, EachExchangeGetsTheWholeTimeAgain) {
  const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Whole answers, and a limit far above what an exchange takes even on a
  // loaded machine: only the pause between the exchanges may outlast it.
  FakeServer Server({ReadUntil("\r\n\r\n"), Send(Ok), ReadUntil("\r\n\r\n"), Send(Ok)});
  Http.TransferTimeout = 500;
  Http.ReadTimeout = 1000;
  Http.GetToStream(Url(Server), Body);
  // Longer than the limit since the first exchange began: only a deadline
  // left over from it would fail the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Http.GetToStream(Url(Server), Body);
  EXPECT_EQ(Body.DataString(), "okok");
  Server.Wait();
  EXPECT_EQ(Server.Failures(), std::vector<std::string>{});
}

TEST_F(TransferTimeoutTest, EndsASendToAPeerThatNeverReads) {
  // More than the socket buffers of both ends hold, to a peer that takes none
  // of it: without the deadline the send would wait as long as the peer
  // stays. The peer gives up by itself long after the deadline.
  FakeServer Server({SleepMs(1000), Close()});
  TMemoryStream Request;
  Request.SetSize(int64_t{64} << 20);
  Http.ReadTimeout = 0;
  Http.TransferTimeout = 150;
  std::string Message = "no exception";
  const auto Start = std::chrono::steady_clock::now();
  try {
    Http.Post(Url(Server), Request, &Body);
  } catch (const EIdTransferTimeout& E) {
    Message = E.Message;
  } catch (const std::exception& E) {
    Message = std::string("other exception: ") + E.what();
  }
  EXPECT_EQ(Message, "Transfer timed out after 150 ms.");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(Http.SocketHandle->HasSocket());
}

} // namespace
