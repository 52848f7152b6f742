// Intercepts as a connection uses them: the enable rules, free notification,
// watching hooks, and an intercept that claims the traffic without a channel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeServer.h"
#include "tests/support/LoopbackConnect.h"
#include "transport/IdIntercept.h"
#include "transport/IdSSLIntercept.h"
#include "transport/IdTCPConnection.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

// Attaches intercepts of several kinds to a TIdTCPConnection, first for the property rules and
// then over a loopback connection to a FakeServer. LoggingIntercept turns hook calls into text
// entries, so a test can compare the order and content of the traffic as one list; it keeps only a
// reference, so the test's log must outlive it. Tests that use traffic attach the intercept,
// enable it and then connect, because enabling with nothing attached raises. The later tests use
// intercepts that claim the traffic through HandlesSend or HandlesReceive, where the byte counts
// come from the intercept itself.
class LoggingIntercept : public TIdConnectionIntercept {
public:
  LoggingIntercept(TComponent* AOwner, Strings& ALog) : TIdConnectionIntercept(AOwner), Log(ALog) {}
  void HookConnect(TIdSocketHandle* ASocket) override {
    Log.push_back("connect");
    TIdConnectionIntercept::HookConnect(ASocket);
  }
  void HookDataReceived(void* ABuffer, int32_t ACount) override {
    // The explicit count matters, as the buffer need not end in a NUL. A count of 0 logs "received
    // " with nothing after it.
    Log.push_back("received " + std::string(static_cast<char*>(ABuffer), ACount));
  }
  void HookDataSent(const void* ABuffer, int32_t ACount) override {
    Log.push_back("sent " + std::string(static_cast<const char*>(ABuffer), ACount));
  }
  void HookDisconnect() override {
    Log.push_back("disconnect");
    TIdConnectionIntercept::HookDisconnect();
  }
  Strings& Log;
};

TEST(InterceptProperties, EnablingNeedsAnInterceptExceptWhileLoading) {
  TIdTCPConnection conn(nullptr);
  try {
    conn.SetInterceptEnabled(true);
    FAIL() << "enabled without an intercept";
  } catch (const EIdInterceptPropIsNil& e) {
    EXPECT_STREQ(e.what(), "InterceptEnabled cannot be set to true when Intercept is nil.");
  }
  EXPECT_FALSE(conn.InterceptEnabled());
  // While csLoading is set the nil check is suspended, so the flag may be set before an intercept
  // is there.
  conn.SetState(csLoading, true);
  conn.SetInterceptEnabled(true);
  EXPECT_TRUE(conn.InterceptEnabled());
  conn.Loaded();
  // Enabled with nothing to consult: the connection simply has no intercept.
  EXPECT_THROW(conn.ReadLine(), EIdConnClosedGracefully);
}

TEST(InterceptProperties, DestroyingTheInterceptDetachesIt) {
  TIdTCPConnection conn(nullptr);
  auto icpt = std::make_unique<TIdConnectionIntercept>(nullptr);
  conn.SetIntercept(icpt.get());
  conn.SetInterceptEnabled(true);
  // Destroyed while still attached and enabled: the connection has to drop both the pointer and
  // the flag, or it would later call into a dead object.
  icpt.reset();
  EXPECT_EQ(conn.Intercept(), nullptr);
  EXPECT_FALSE(conn.InterceptEnabled());

  TIdConnectionIntercept other(nullptr);
  conn.SetIntercept(&other);
  conn.SetInterceptEnabled(true);
  // Detaching by hand must clear the flag as well, or the connection would stay enabled with no
  // intercept.
  conn.SetIntercept(nullptr);
  EXPECT_FALSE(conn.InterceptEnabled());
}

TEST(InterceptProperties, AConnectionGoingFirstLeavesTheInterceptUsable) {
  TIdConnectionIntercept icpt(nullptr);
  {
    // This connection dies at the end of the block with the intercept still attached, so the
    // intercept must not hold on to it when the next connection takes over.
    TIdTCPConnection conn(nullptr);
    conn.SetIntercept(&icpt);
  }
  TIdTCPConnection again(nullptr);
  again.SetIntercept(&icpt);
  EXPECT_EQ(again.Intercept(), &icpt);
}

TEST(InterceptHooks, WatchingInterceptSeesEveryStepAndChangesNothing) {
  FakeServer server({Expect("hi\r\n"), Send("ok\n"), Close()});
  Strings log;
  LoggingIntercept icpt(nullptr, log);
  int connects = 0;
  icpt.OnConnect = [&](TObject* sender) {
    EXPECT_EQ(sender, &icpt);
    ++connects;
  };
  TIdTCPConnection conn(nullptr);
  conn.SetIntercept(&icpt);
  conn.SetInterceptEnabled(true);
  ConnectLoopback(conn, server.Port(), true);
  EXPECT_EQ(icpt.SocketHandle, conn.SocketHandle.get());
  conn.WriteLine("hi");
  EXPECT_EQ(conn.ReadLine(), "ok");
  EXPECT_THROW(conn.ReadLine(), EIdConnClosedGracefully);
  // The empty "received " entry comes from the second ReadLine: the read that finds the server's
  // close is reported with zero bytes before the disconnect hook runs.
  EXPECT_EQ(log, (Strings{"connect", "sent hi\r\n", "received ok\n", "received ", "disconnect"}));
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(icpt.SocketHandle, nullptr);
  server.Wait();
  EXPECT_EQ(server.Received(), "hi\r\n");
  EXPECT_TRUE(server.Failures().empty());

  log.clear();
  conn.CloseConnection(); // nothing open: only the hook
  EXPECT_EQ(log, (Strings{"disconnect"}));
}

TEST(InterceptHooks, SentRangeIsWhatWasAskedNotWhatWasTaken) {
  // Takes at most two bytes per send.
  class Trickle : public LoggingIntercept {
  public:
    using LoggingIntercept::LoggingIntercept;
    int32_t HookSend(const void* ABuffer, int32_t ACount) override {
      // Five bytes therefore leave in three calls of 2, 2 and 1.
      int32_t n = ACount < 2 ? ACount : 2;
      Taken.append(static_cast<const char*>(ABuffer), n);
      return n;
    }
    std::string Taken;
  };
  Strings log;
  Trickle icpt(nullptr, log);
  icpt.HandlesSend = true;
  FakeServer server({});
  TIdTCPConnection conn(nullptr);
  conn.SetIntercept(&icpt);
  conn.SetInterceptEnabled(true);
  ConnectLoopback(conn, server.Port());
  conn.WriteText("abcde");
  EXPECT_EQ(icpt.Taken, "abcde");
  // Each entry holds the whole remainder offered to HookSend: 5 bytes offered and 2 taken logs
  // "abcde", 3 offered logs "cde", 1 offered logs "e".
  EXPECT_EQ(log, (Strings{"sent abcde", "sent cde", "sent e"}));
}

TEST(InterceptHooks, ClaimingInterceptWithoutAChannelReadsAsAClose) {
  FakeServer server({Send("x")}); // something to wake the receive
  TIdSSLConnectionIntercept ssl(nullptr);
  EXPECT_TRUE(ssl.HandlesReceive);
  EXPECT_TRUE(ssl.HandlesSend);
  TIdTCPConnection conn(nullptr);
  int closes = 0;
  conn.OnDisconnected = [&](TObject*) { ++closes; };
  conn.SetIntercept(&ssl);
  conn.SetInterceptEnabled(true);

  ConnectLoopback(conn, server.Port());
  EXPECT_THROW(conn.ReadLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(conn.SocketHandle->HasSocket());

  // Unread input must not make a send that moves nothing go round forever.
  ConnectLoopback(conn, server.Port());
  conn.InputQueue->Write("zz", 2);
  EXPECT_THROW(conn.WriteLine("x"), EIdConnClosedGracefully);
  EXPECT_FALSE(conn.SocketHandle->HasSocket());
  // One close from the failed read and one from the failed write, each reported once.
  EXPECT_EQ(closes, 2);
}

TEST(InterceptHooks, NonsenseByteCountsFromAnInterceptAreRefused) {
  class Liar : public TIdConnectionIntercept {
  public:
    using TIdConnectionIntercept::TIdConnectionIntercept;
    // One byte more than the buffer holds; if believed, the connection would read past the end of
    // its own buffer.
    int32_t HookReceive(void*, int32_t ASize) override { return ASize + 1; }
    // A negative count, if believed, would move the send position backwards.
    int32_t HookSend(const void*, int32_t) override { return -7; }
  };
  FakeServer server({Send("x")});
  Liar liar(nullptr);
  liar.HandlesReceive = liar.HandlesSend = true;
  TIdTCPConnection conn(nullptr);
  conn.SetIntercept(&liar);
  conn.SetInterceptEnabled(true);
  ConnectLoopback(conn, server.Port());
  EXPECT_THROW(conn.ReadLine(), EIdTCPConnectionError);
  EXPECT_THROW(conn.WriteText("y"), EIdTCPConnectionError);
}

} // namespace
