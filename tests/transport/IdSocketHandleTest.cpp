// The socket handle: its states and addresses over real loopback sockets, and
// the slicing of readability waits under an anti-freeze, seen through a stack
// that records every readiness wait instead of making it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stack/IdSocketHandle.h"
#include "stack/IdStackWinsock.h"
#include "tests/support/FakeServer.h"
#include "transport/IdAntiFreezeBase.h"
#include "transport/IdComponent.h"
#include "transport/IdTCPConnection.h"

namespace {

using namespace testsupport;

// Keeps the process stack alive for the test.
class SocketHandleTest : public ::testing::Test {
protected:
  // Checks TIdSocketHandle in two ways: over real loopback sockets for its address fields, and
  // through a RecordingStack put in place of ProcessStack for how WaitReadable divides a time-out.
  // In the second part the stack and the anti-freeze append to one shared log, so waits and idle
  // calls can be compared in their exact order. Keeper sits in the base fixture, so it is built
  // before the members of SlicedWaitTest and destroyed after them, and the stack that SetUp saves
  // is still there when TearDown puts it back.
  TIdComponent Keeper{nullptr};
};

TEST_F(SocketHandleTest, NewHandleHoldsNothing) {
  TIdSocketHandle h(nullptr);
  EXPECT_FALSE(h.HasSocket());
  EXPECT_EQ(h.OsSocket(), INVALID_SOCKET);
  EXPECT_EQ(h.IP, "");
  EXPECT_EQ(h.RemoteIP(), "");
  EXPECT_EQ(h.Port, 0);
  EXPECT_EQ(h.RemotePort(), 0);
}

TEST_F(SocketHandleTest, WaitWithoutSocketRaisesForEveryTimeOut) {
  TIdSocketHandle h(nullptr);
  // Zero, finite and endless time-outs alike: the missing socket must be noticed before any
  // waiting starts, or the endless ones would never return.
  for (int32_t t : {WaitForever, -1, 0, 1, 1000}) {
    try {
      h.WaitReadable(t);
      FAIL() << "no exception for time-out " << t;
    } catch (const EIdConnClosedGracefully& e) {
      EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
  }
}

TEST_F(SocketHandleTest, BindConnectCloseAndReopenKeepTheirAddresses) {
  FakeServer server({});
  TIdSocketHandle h(nullptr);
  h.OpenOsSocket(SOCK_STREAM, 0);
  h.IP = "127.0.0.1";
  // Port is still 0 here, which leaves the choice to the system; BindLocal then reads the chosen
  // port back into the field.
  h.BindLocal();
  EXPECT_EQ(h.IP, "127.0.0.1");
  EXPECT_GT(h.Port, 0); // chosen by the system
  h.SetRemote("127.0.0.1", server.Port());
  ASSERT_EQ(h.ConnectToRemote(AF_INET), 0);
  EXPECT_EQ(h.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(h.RemotePort(), server.Port());
  const int32_t localPort = h.Port;

  TIdSocketHandle copy(nullptr);
  copy.Assign(&h);
  EXPECT_EQ(copy.Port, localPort);
  EXPECT_EQ(copy.RemotePort(), server.Port());
  EXPECT_FALSE(copy.HasSocket()); // the socket itself is never copied

  h.CloseOsSocket(false); // keeps the local address, forgets the remote one
  EXPECT_FALSE(h.HasSocket());
  EXPECT_EQ(h.Port, localPort);
  EXPECT_EQ(h.RemoteIP(), "");
  // Port 1 is only a marker: if the close below cleared addresses without a socket being open, the
  // marker would be gone.
  h.SetRemote("127.0.0.1", 1);
  h.CloseOsSocket(true); // nothing open: nothing changes
  EXPECT_EQ(h.RemotePort(), 1);

  h.OpenOsSocket(SOCK_STREAM, 0);
  h.SetRemote("127.0.0.1", server.Port());
  h.IP = "127.0.0.1";
  h.OpenOsSocket(SOCK_STREAM, 0); // reopening closes and clears every address
  EXPECT_TRUE(h.HasSocket());
  EXPECT_EQ(h.IP, "");
  EXPECT_EQ(h.RemoteIP(), "");
}

TEST_F(SocketHandleTest, BindToAPortInUseRaisesCouldNotBind) {
  FakeServer server({});
  TIdSocketHandle h(nullptr);
  h.OpenOsSocket(SOCK_STREAM, 0);
  h.IP = "127.0.0.1";
  // The server is still listening on this port, so the bind has to fail.
  h.Port = server.Port();
  try {
    h.BindLocal();
    FAIL() << "bound to a port in use";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  // A failed bind does not close the socket; that is left to the handle's user.
  EXPECT_TRUE(h.HasSocket());
}

TEST_F(SocketHandleTest, FailedConnectReturnsErrorAndKeepsTheFields) {
  // A port that was just free: nobody listens there any more.
  int port;
  {
    FakeServer gone({});
    port = gone.Port();
  }
  TIdSocketHandle h(nullptr);
  h.OpenOsSocket(SOCK_STREAM, 0);
  // This address is set but never bound. If the handle refreshed its fields after a failed
  // connect, the value would be overwritten.
  h.IP = "127.0.0.9";
  h.SetRemote("127.0.0.1", port);
  EXPECT_EQ(h.ConnectToRemote(AF_INET), SOCKET_ERROR);
  EXPECT_EQ(h.IP, "127.0.0.9");
  EXPECT_EQ(h.Port, 0);
  EXPECT_EQ(h.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(h.RemotePort(), port);
}

TEST_F(SocketHandleTest, AssignFromAnotherClassFails) {
  TIdSocketHandle h(nullptr);
  TStringList other;
  EXPECT_THROW(h.Assign(&other), EConvertError);
}

// ---------------------------------------------------------------- sliced waits

// Logs each readiness wait ("select 250") instead of waiting; the Nth wait
// (1-based, 0 = never) reports the socket readable.
class RecordingStack : public TIdStackWinsock {
public:
  explicit RecordingStack(std::vector<std::string>& ALog) : Log(ALog) {}
  int32_t SockSelect(TList*, TList*, TList*, int32_t ATimeOut) override {
    // The time-out is logged as passed in, so special values show up unchanged, as in "select -1"
    // or "select -2".
    Log.push_back("select " + std::to_string(ATimeOut));
    // Waits is raised before the comparison, so the first call counts as 1 and a ReadableAt of 0
    // can never match.
    return ++Waits == ReadableAt ? 1 : 0;
  }
  std::vector<std::string>& Log;
  int Waits = 0;
  int ReadableAt = 0;
};

class LoggingAntiFreeze : public TIdAntiFreezeBase {
public:
  LoggingAntiFreeze(std::vector<std::string>& ALog) : TIdAntiFreezeBase(nullptr), Log(ALog) {}
  void ProcessPending() override {
    Log.push_back("idle");
    // Runs after "idle" is logged, so a hook that looks at the log's size already finds its own
    // call counted.
    if (OnPending)
      OnPending();
  }
  std::vector<std::string>& Log;
  std::function<void()> OnPending;
};

class SlicedWaitTest : public SocketHandleTest {
protected:
  void SetUp() override {
    Real = ProcessStack;
    Recorder = new RecordingStack(Log);
    ProcessStack = Recorder;
    // A real socket is needed although no wait is real, because WaitReadable raises on a handle
    // without one. RecordingStack replaces only SockSelect, so the open works as usual.
    Handle.OpenOsSocket(SOCK_STREAM, 0);
  }
  void TearDown() override {
    // The handle is a member and outlives the recorder, so its socket must be closed before the
    // recorder is deleted.
    Handle.CloseOsSocket(true);
    ProcessStack = Real;
    delete Recorder;
  }
  std::vector<std::string> Log;
  TIdStack* Real = nullptr;
  RecordingStack* Recorder = nullptr;
  TIdSocketHandle Handle{nullptr};
};

struct SliceCase {
  int32_t TimeOut;
  int ReadableAt;
  bool Result;
  std::vector<std::string> Expected;
};

TEST_F(SlicedWaitTest, ActiveAntiFreezeCutsWaitsIntoSlices) {
  // The odd remainder is waited first: 600 becomes 100, 250, 250 and 251 becomes 1, 250, while
  // 1000 divides evenly into four slices. A slice that finds nothing is followed by an idle call,
  // one that finds the socket readable ends the wait at once. A time-out of -1 is passed on as a
  // single wait, and WaitForever repeats slices of 250 until the socket is readable.
  const SliceCase cases[] = {
      {1000,
       0,
       false,
       {"select 250", "idle", "select 250", "idle", "select 250", "idle", "select 250", "idle"}},
      {600, 0, false, {"select 100", "idle", "select 250", "idle", "select 250", "idle"}},
      {600, 2, true, {"select 100", "idle", "select 250"}},
      {250, 0, false, {"select 250", "idle"}},
      {251, 0, false, {"select 1", "idle", "select 250", "idle"}},
      {1, 1, true, {"select 1"}},
      {-1, 0, false, {"select -1", "idle"}},
      {WaitForever, 3, true, {"select 250", "idle", "select 250", "idle", "select 250"}},
  };
  // Never handed to the handle: constructing it is enough for WaitReadable to find it.
  LoggingAntiFreeze af(Log);
  for (const auto& k : cases) {
    Log.clear();
    // The recorder is shared by all rows, so the count must restart for ReadableAt to mean the Nth
    // wait of this row.
    Recorder->Waits = 0;
    Recorder->ReadableAt = k.ReadableAt;
    EXPECT_EQ(Handle.WaitReadable(k.TimeOut), k.Result) << "time-out " << k.TimeOut;
    EXPECT_EQ(Log, k.Expected) << "time-out " << k.TimeOut;
  }
}

TEST_F(SlicedWaitTest, WithoutActiveAntiFreezeOneWaitOfTheWholeTimeOut) {
  const SliceCase cases[] = {
      {1, 0, false, {"select 1"}},
      {1000, 0, false, {"select 1000"}},
      {WaitForever, 1, true, {"select -2"}},
  };
  // Covers both ways of having no active anti-freeze: none exists, or one exists with Active off.
  // In the second case an "idle" entry in the log would give away a wrong call.
  for (bool registered : {false, true}) {
    std::unique_ptr<LoggingAntiFreeze> af;
    if (registered) {
      af = std::make_unique<LoggingAntiFreeze>(Log);
      af->Active = false;
    }
    for (const auto& k : cases) {
      Log.clear();
      Recorder->Waits = 0;
      Recorder->ReadableAt = k.ReadableAt;
      EXPECT_EQ(Handle.WaitReadable(k.TimeOut), k.Result);
      EXPECT_EQ(Log, k.Expected) << "time-out " << k.TimeOut << " registered " << registered;
    }
  }
}

TEST_F(SlicedWaitTest, EndlessWaitEndsWhenTheHookClosesTheSocket) {
  LoggingAntiFreeze af(Log);
  // The log holds 2 entries at the first idle call and 4 at the second, which closes the socket.
  // The wait must therefore look at the socket again after each idle call.
  af.OnPending = [&] {
    if (Log.size() >= 4)
      Handle.CloseOsSocket(true);
  };
  EXPECT_THROW(Handle.WaitReadable(WaitForever), EIdConnClosedGracefully);
  EXPECT_EQ(Log, (std::vector<std::string>{"select 250", "idle", "select 250", "idle"}));
}

TEST_F(SlicedWaitTest, EndlessWaitFallsBackToOneWaitWhenTheAntiFreezeGoes) {
  auto af = std::make_unique<LoggingAntiFreeze>(Log);
  // Switched off during the first idle call, so the rest can no longer be sliced and goes out as
  // one endless wait, the second one, which ReadableAt reports as readable.
  af->OnPending = [&] { af->Active = false; };
  Recorder->ReadableAt = 2;
  EXPECT_TRUE(Handle.WaitReadable(WaitForever));
  EXPECT_EQ(Log, (std::vector<std::string>{"select 250", "idle", "select -2"}));
}

} // namespace
