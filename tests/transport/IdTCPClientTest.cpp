// The client connect against loopback peers: status order, OnConnected, the
// refusal of a second connect, the close after a failed connect, socket
// options, the bound address, the intercept hook, OpenAndReadAll, the connect
// time limit and the SOCKS settings object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include "stack/IdStack.h"
#include "tests/support/FakeServer.h"
#include "transport/IdIntercept.h"
#include "transport/IdTCPClient.h"

namespace {

using namespace testsupport;
using Strings = std::vector<std::string>;

// The helpers below use the library's own socket stack, which is the
// platform's on every platform.

// A port on 127.0.0.1 where nothing listens: bound once, then released.
int UnusedPort() {
  // Port 0 lets the system pick a free port. The number has to be read back while the socket is
  // still open, because the close gives up the binding.
  const TSocket s = ProcessStack->NewSocket(SOCK_STREAM);
  ProcessStack->CheckResult(ProcessStack->SockBind(s, AF_INET, "127.0.0.1", 0));
  int32_t family = 0, port = 0;
  std::string ip;
  ProcessStack->SockLocalAddress(s, family, ip, port);
  ProcessStack->SockClose(s);
  return port;
}

// A client whose status, connect and close notifications land in one log.
class ClientTest : public ::testing::Test {
protected:
  // The test framework runs this before each test body on a fresh fixture, so a test starts with
  // an unconnected client and an empty log. All three handlers write to the same list, which lets
  // a test compare the order across status texts and events.
  void SetUp() override {
    Client.OnStatus = [this](TObject* sender, TIdStatus, const std::string& text) {
      EXPECT_EQ(sender, &Client);
      Events.push_back(text);
    };
    Client.OnConnected = [this](TObject* sender) {
      EXPECT_EQ(sender, &Client);
      Events.push_back("OnConnected");
    };
    Client.OnDisconnected = [this](TObject* sender) {
      EXPECT_EQ(sender, &Client);
      Events.push_back("OnDisconnected");
    };
  }
  // Only stores the address; nothing connects until OpenConnection. A test with a new server has
  // to call this again, since each server has its own port.
  void Target(const std::string& AHost, int APort) {
    Client.Host = AHost;
    Client.Port = APort;
  }

  TIdTCPClient Client{nullptr};
  Strings Events;
};

// ---------------------------------------------------------------- status order

TEST_F(ClientTest, NotifiesResolvingOnlyForHostNames) {
  // The address row skips the resolving status, while the name row gets it first. Both then report
  // "Connecting to 127.0.0.1.", so that status carries the resolved address and not the name that
  // was set.
  struct Row {
    std::string Host;
    Strings Expected;
  };
  const Row Rows[] = {
      {"127.0.0.1", {"Connecting to 127.0.0.1.", "Connected.", "OnConnected"}},
      {"localhost",
       {"Resolving hostname localhost.", "Connecting to 127.0.0.1.", "Connected.", "OnConnected"}},
  };
  for (const Row& row : Rows) {
    SCOPED_TRACE(row.Host);
    FakeServer server({Expect("hi\r\n"), Send("ho\r\n")});
    Events.clear();
    Target(row.Host, server.Port());
    Client.OpenConnection();
    // Compared before the close below, which would add its own notifications to the log.
    EXPECT_EQ(Events, row.Expected);
    EXPECT_EQ(Client.SocketHandle->RemoteIP(), "127.0.0.1");
    EXPECT_EQ(Client.SocketHandle->RemotePort(), server.Port());
    // One line each way shows that the socket carries data in both directions after either kind of
    // connect.
    Client.WriteLine("hi");
    EXPECT_EQ(Client.ReadLine(), "ho");
    Client.CloseConnection();
    server.Wait();
    EXPECT_EQ(server.Failures(), Strings{});
  }
}

TEST_F(ClientTest, SecondConnectIsRefusedAndTouchesNothing) {
  FakeServer server({Send("queued\n")});
  Target("127.0.0.1", server.Port());
  Client.OpenConnection();
  // Pulls the bytes into the queue (no X among them); a busy machine may take
  // more than one short wait to deliver them.
  for (int i = 0; i < 100 && Client.InputSize() < 7; ++i)
    Client.ReadLine("X", 50);
  // "queued" plus its LF makes seven bytes. The reads above look for a terminator that never
  // comes, so they time out and leave the bytes in the queue.
  ASSERT_EQ(Client.InputSize(), 7);
  // The handle value is kept so that the checks after the refusal can tell the same socket from a
  // closed or replaced one.
  const TSocket before = Client.SocketHandle->OsSocket();
  Events.clear();

  try {
    Client.OpenConnection();
    FAIL() << "no exception";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_EQ(e.Message, "Already connected.");
  }
  // Not even "Connecting to" is logged, so the refusal comes before the first notification.
  EXPECT_EQ(Events, Strings{});
  EXPECT_TRUE(Client.SocketHandle->HasSocket());
  EXPECT_EQ(Client.SocketHandle->OsSocket(), before);
  // ResetForConnect empties the input queue, so this line survives only if the refusal comes
  // before any such reset.
  EXPECT_EQ(Client.ReadLine(), "queued");
}

// ---------------------------------------------------------------- failed connects

TEST_F(ClientTest, RefusedConnectClosesWithNotificationsAndAllowsARetry) {
  Target("127.0.0.1", UnusedPort());
  // The second turn uses the same port and must fail in the same way. If the first failure left a
  // socket behind, it would raise EIdAlreadyConnected instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Events.clear();
    try {
      Client.OpenConnection();
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      // 10061 is the Winsock number for a refused connection. The test expects it on every
      // platform, so callers can compare against one set of codes.
      EXPECT_EQ(e.SocketErrorCode, 10061);
      EXPECT_EQ(e.Message, ProcessStack->SocketErrorMessage(10061));
    }
    // A connect that fails still runs the whole closing sequence, OnDisconnected included,
    // although "Connected." was never reported.
    EXPECT_EQ(Events, (Strings{"Connecting to 127.0.0.1.", "Disconnecting from 127.0.0.1.",
                               "Not connected.", "OnDisconnected"}));
    EXPECT_FALSE(Client.SocketHandle->HasSocket());
  }
}

TEST_F(ClientTest, UnknownHostNameFailsTheLookupAndClosesTheSocket) {
  // The top-level name "invalid" is reserved and never resolves, so the failure comes from the
  // lookup and not from a connect.
  Target("no-such-host.invalid", 80);
  try {
    Client.OpenConnection();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // 11001 is the Winsock number for an unknown host.
    EXPECT_EQ(e.SocketErrorCode, 11001);
  }
  // A fatal check, because front() and back() below are undefined on an empty list. Only the two
  // ends of the log are pinned here.
  ASSERT_FALSE(Events.empty());
  EXPECT_EQ(Events.front(), "Resolving hostname no-such-host.invalid.");
  EXPECT_EQ(Events.back(), "OnDisconnected");
  EXPECT_FALSE(Client.SocketHandle->HasSocket());
}

// ---------------------------------------------------------------- socket options and binding

TEST_F(ClientTest, UseNagleFalseSetsNoDelay) {
  for (bool useNagle : {true, false}) {
    SCOPED_TRACE(useNagle);
    FakeServer server({});
    Target("127.0.0.1", server.Port());
    Client.UseNagle = useNagle;
    Client.OpenConnection();
    // Zero first: Windows answers with a one-byte boolean.
    int noDelay = 0;
    int32_t len = sizeof(noDelay);
    ASSERT_EQ(ProcessStack->SockGetOption(Client.SocketHandle->OsSocket(), IPPROTO_TCP, TCP_NODELAY,
                                          &noDelay, len),
              0);
    // TCP_NODELAY is the opposite of UseNagle: with UseNagle false the option must read as
    // nonzero. The comparison is between truth values, since the number that stands for "on" may
    // differ by platform.
    EXPECT_EQ(noDelay != 0, !useNagle);
    // Without this close the next turn's OpenConnection would raise EIdAlreadyConnected.
    Client.CloseConnection();
  }
}

TEST_F(ClientTest, BindsToBoundIPBeforeConnecting) {
  std::string seenFrom;
  // This step runs at the server's end and asks its socket for the peer address, so the binding is
  // checked from outside the client.
  FakeServer server({Custom([&](Link& link) {
    int32_t family = 0, port = 0;
    ProcessStack->SockPeerAddress(static_cast<TSocket>(link.Fd()), family, seenFrom, port);
  })});
  Target("127.0.0.1", server.Port());
  // Another loopback address than the one connected to, so the server can tell a bound client from
  // an unbound one.
  Client.BoundIP = "127.0.0.2";
  Client.OpenConnection();
  // The script's step writes seenFrom, so the script has to finish before the value is read.
  server.Wait();
  EXPECT_EQ(seenFrom, "127.0.0.2");
  EXPECT_EQ(Client.SocketHandle->IP, "127.0.0.2");
  // BoundIP names no port. The system picks one, and the handle must hold the real number after
  // the connect.
  EXPECT_NE(Client.SocketHandle->Port, 0);
}

// ---------------------------------------------------------------- intercept

TEST_F(ClientTest, InterceptHearsTheConnectBeforeConnected) {
  FakeServer server({});
  TIdConnectionIntercept intercept(nullptr);
  intercept.OnConnect = [&](TObject*) {
    // The intercept must already point at the client's socket handle when its connect event runs,
    // so that a hook can use the connection.
    EXPECT_EQ(intercept.SocketHandle, Client.SocketHandle.get());
    Events.push_back("HookConnect");
  };
  Client.SetIntercept(&intercept);
  Target("127.0.0.1", server.Port());

  // An intercept that is set but disabled hears nothing: this first connect logs no "HookConnect".
  Client.SetInterceptEnabled(false);
  Client.OpenConnection();
  EXPECT_EQ(Events, (Strings{"Connecting to 127.0.0.1.", "Connected.", "OnConnected"}));
  Client.CloseConnection();

  Events.clear();
  FakeServer second({});
  Target("127.0.0.1", second.Port());
  Client.SetInterceptEnabled(true);
  Client.OpenConnection();
  EXPECT_EQ(Events,
            (Strings{"Connecting to 127.0.0.1.", "HookConnect", "Connected.", "OnConnected"}));
  // The intercept is a local and is destroyed before the fixture's client, so it has to be
  // detached first.
  Client.SetIntercept(nullptr);
}

TEST_F(ClientTest, FailingInterceptLeavesTheSocketOpen) {
  FakeServer server({});
  TIdConnectionIntercept intercept(nullptr);
  // The throw happens after the TCP connect succeeded and before "Connected." is reported.
  intercept.OnConnect = [](TObject*) { throw EIdException("hook refused"); };
  Client.SetIntercept(&intercept);
  Client.SetInterceptEnabled(true);
  Target("127.0.0.1", server.Port());

  EXPECT_THROW(Client.OpenConnection(), EIdException);
  // Unlike a refused connect, this failure logs no closing sequence. The socket stays open, and a
  // further OpenConnection is refused until the caller closes it.
  EXPECT_EQ(Events, Strings{"Connecting to 127.0.0.1."});
  EXPECT_TRUE(Client.SocketHandle->HasSocket());
  EXPECT_THROW(Client.OpenConnection(), EIdAlreadyConnected);
  Client.SetIntercept(nullptr);
  Client.CloseConnection();
  EXPECT_FALSE(Client.SocketHandle->HasSocket());
}

// ---------------------------------------------------------------- OpenAndReadAll

TEST_F(ClientTest, OpenAndReadAllReadsToTheCloseAndCloses) {
  // The length is given because the text holds a NUL, which would end a plain C string: 10 bytes,
  // the NUL and 13 more make 24.
  const std::string all("every byte\0until the end", 24);
  FakeServer server({SendInPieces(all, 5, 1), Close()});
  Target("127.0.0.1", server.Port());
  EXPECT_EQ(Client.OpenAndReadAll(), all);
  EXPECT_FALSE(Client.SocketHandle->HasSocket());
}

TEST_F(ClientTest, OpenAndReadAllClosesAlsoWhenTheReadFails) {
  // The bytes and the pause come before the reset so that the failure strikes during the read and
  // not during the connect.
  FakeServer server({Send("partial"), SleepMs(20), Reset()});
  Target("127.0.0.1", server.Port());
  try {
    Client.OpenAndReadAll();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // 10054 is the Winsock number for a reset by the peer. The error reaches the caller, yet the
    // socket is closed on the way out, which a plain ReadLine does not do after a reset.
    EXPECT_EQ(e.SocketErrorCode, 10054);
  }
  EXPECT_FALSE(Client.SocketHandle->HasSocket());
  EXPECT_EQ(Events.back(), "OnDisconnected");
}

// ---------------------------------------------------------------- ConnectTimeout

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it neither succeeds nor fails until the client gives up.
class FullBacklog {
public:
  FullBacklog() {
    FListen = ProcessStack->NewSocket(SOCK_STREAM);
    ProcessStack->CheckResult(ProcessStack->SockBind(FListen, AF_INET, "127.0.0.1", 0));
    // Asks for the shortest queue. How many connects still fit is up to the kernel, so the loop
    // below finds out by trying.
    ProcessStack->CheckResult(ProcessStack->SockListen(FListen, 0));
    int32_t family = 0;
    std::string ip;
    ProcessStack->SockLocalAddress(FListen, family, ip, FPort);
    // Fill the queue until a probe stays pending.
    for (int i = 0; i < 8 && !FHangs; ++i) {
      const TSocket s = ProcessStack->NewSocket(SOCK_STREAM);
      // Each probe stays open until the destructor, because it is the held connections that keep
      // the queue full.
      FHeld.push_back(s);
      // Must come before the connect, which would otherwise block on the very probe that is meant
      // to stay pending.
      ProcessStack->SockSetBlocking(s, false);
      ProcessStack->SockConnect(s, AF_INET, "127.0.0.1", FPort);
      TList writable;
      writable.Add(SocketToListItem(s));
      // No writable socket within the 50 ms wait means that the connect is still pending, and the
      // loop stops there. A probe that connects becomes writable and the next one is tried, up to
      // eight.
      FHangs = ProcessStack->SockSelect(nullptr, &writable, nullptr, 50) == 0;
    }
  }
  ~FullBacklog() {
    for (TSocket s : FHeld)
      ProcessStack->SockClose(s);
    ProcessStack->SockClose(FListen);
  }
  int Port() const { return FPort; }
  // False means that no probe stayed pending. A test has to ask before it relies on a hanging
  // connect.
  bool Hangs() const { return FHangs; }

private:
  TSocket FListen = INVALID_SOCKET;
  int32_t FPort = 0;
  bool FHangs = false;
  std::vector<TSocket> FHeld;
};

TEST_F(ClientTest, ConnectTimeoutEndsAConnectThatNeverCompletes) {
  FullBacklog backlog;
  if (!backlog.Hangs())
    GTEST_SKIP() << "this kernel completes connects to a full accept queue";
  Target("127.0.0.1", backlog.Port());
  Client.ConnectTimeout = 30;
  try {
    Client.OpenConnection();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // 10060 is the Winsock number for a timed-out connection. The client reports its own limit in
    // the form of a socket error, so callers handle it like other failed connects.
    EXPECT_EQ(e.SocketErrorCode, 10060);
    EXPECT_EQ(e.Message, ProcessStack->SocketErrorMessage(10060));
    EXPECT_NE(e.Message.find("Connection timed out."), std::string::npos);
  }
  EXPECT_EQ(Events, (Strings{"Connecting to 127.0.0.1.", "Disconnecting from 127.0.0.1.",
                             "Not connected.", "OnDisconnected"}));
  EXPECT_FALSE(Client.SocketHandle->HasSocket());
}

TEST_F(ClientTest, ConnectTimeoutKeepsRefusalsAndLeavesABlockingSocket) {
  Target("127.0.0.1", UnusedPort());
  Client.ConnectTimeout = 1000;
  try {
    Client.OpenConnection();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // A refusal that arrives within the limit keeps its own code and does not turn into a
    // time-out.
    EXPECT_EQ(e.SocketErrorCode, 10061);
  }
  EXPECT_FALSE(Client.SocketHandle->HasSocket());

  // A slow first answer must still be waited for: the socket is blocking again.
  FakeServer server({SleepMs(20), Send("late\n")});
  Target("127.0.0.1", server.Port());
  // The failed attempt above has logged its closing sequence, which would spoil the comparison
  // below.
  Events.clear();
  Client.OpenConnection();
  EXPECT_EQ(Events, (Strings{"Connecting to 127.0.0.1.", "Connected.", "OnConnected"}));
#ifndef _WIN32
  // (Windows has no call that tells a socket's blocking mode; the read below
  // shows it there.)
  const int flags = ::fcntl(static_cast<int>(Client.SocketHandle->OsSocket()), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
#endif
  // The limited connect must fill in both ends of the handle just as the unlimited one does.
  EXPECT_EQ(Client.SocketHandle->RemotePort(), server.Port());
  EXPECT_NE(Client.SocketHandle->Port, 0);
  EXPECT_EQ(Client.ReadLine(), "late");
}

// ---------------------------------------------------------------- SocksInfo

TEST(SocksInfo, WritingCopiesTheSettingsIntoTheOwnedObject) {
  TIdTCPClient client(nullptr);
  // Taken before the assignment so that the later comparison can show that the client kept its own
  // object.
  TSocksInfo* owned = client.SocksInfo();
  EXPECT_EQ(owned->Version, svNoSocks);
  EXPECT_EQ(owned->Authentication, saNoAuthentication);
  EXPECT_EQ(owned->Port, 0);
  EXPECT_TRUE(client.UseNagle);
  EXPECT_EQ(client.ConnectTimeout, 0);

  TSocksInfo given;
  given.Authentication = saUsernamePassword;
  given.Host = "proxy";
  given.Password = "secret";
  given.Port = 1080;
  given.UserID = "bob";
  given.Version = svSocks5;
  // Copies field by field into the client's object. The caller keeps ownership of the argument,
  // which here is a local.
  client.SetSocksInfo(&given);
  EXPECT_EQ(client.SocksInfo(), owned);
  EXPECT_EQ(owned->Authentication, saUsernamePassword);
  EXPECT_EQ(owned->Host, "proxy");
  EXPECT_EQ(owned->Password, "secret");
  EXPECT_EQ(owned->Port, 1080);
  EXPECT_EQ(owned->UserID, "bob");
  EXPECT_EQ(owned->Version, svSocks5);

  // Anything but settings is refused by the platform's assignment, untouched.
  TStringList other;
  // Null is refused with an exception and does not clear the settings. The last check sees "proxy"
  // still in place after both failures.
  EXPECT_THROW(client.SetSocksInfo(nullptr), EConvertError);
  EXPECT_THROW(owned->Assign(&other), EConvertError);
  EXPECT_EQ(owned->Host, "proxy");
}

} // namespace
