// The stack's own rules and its primitives over real loopback sockets.
#include <cstring>
#include <gtest/gtest.h>

#include <vector>

#include "platform/rtl/Classes.h"
#include "stack/IdWinsock.h"
#include "tests/stack/StackFixture.h"

using stacktest::StackTest;

namespace {

// Throws the stack's exception and hands it back for inspection.
template <class E, class F> E Raised(F AAction) {
  // Only E and its descendants are caught; another exception type leaves the helper and fails the
  // test by itself.
  try {
    AAction();
  } catch (const E& Error) {
    return Error;
  }
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the caller's own checks go on against an empty exception.
  ADD_FAILURE() << "nothing raised";
  return E("");
}

} // namespace

// ---------------------------------------------------------------- messages and results

TEST(SocketErrorMessage, TextsAsUsersSeeThem) {
  auto Stack = TIdStack::CreatePlatformStack();
  // The first line is built from the number alone, so a code without a text still gives a usable
  // message that ends after the line break.
  const struct {
    int32_t Code;
    std::string Message;
  } Cases[] = {
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {10054, "Socket Error # 10054\r\nConnection reset by peer."},
      {10035, "Socket Error # 10035\r\nOperation would block. "}, // the final blank is kept
      {10066, "Socket Error # 10066\r\nDirectory not empty"},     // no full stop
      {10004, "Socket Error # 10004\r\nInterrupted system call."},
      {11001, "Socket Error # 11001\r\n"}, // known code, empty text
      {10003, "Socket Error # 10003\r\n"}, // below the table
      {10067, "Socket Error # 10067\r\n"}, // above it
      {10010, "Socket Error # 10010\r\n"}, // a gap inside it
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Stack->SocketErrorMessage(Case.Code), Case.Message) << Case.Code;
  }
}

TEST(CheckResult, OnlyMinusOneFailsAndToleratedCodesPass) {
  auto Stack = TIdStack::CreatePlatformStack();
  // A stale last error must not turn a success into a failure.
  SocketEntryPoints.WSASetLastError(WSAECONNRESET);
  EXPECT_FALSE(Stack->CheckResult(0));
  // Failure is the exact value -1, not any negative number.
  EXPECT_FALSE(Stack->CheckResult(-2));
  EXPECT_FALSE(Stack->CheckResult(5, {WSAECONNRESET}));

  SocketEntryPoints.WSASetLastError(WSAEADDRINUSE);
  // True tells the caller that the call failed with one of the codes it listed, which is different
  // from the false of a success.
  EXPECT_TRUE(Stack->CheckResult(SOCKET_ERROR, {WSAEADDRINUSE}));

  SocketEntryPoints.WSASetLastError(WSAECONNRESET);
  // The list holds 10048 while the last error is 10054, so the failure is not covered and is
  // raised.
  const auto Error = Raised<EIdSocketError>([&] { Stack->CheckResult(SOCKET_ERROR, {10048}); });
  EXPECT_EQ(Error.SocketErrorCode, 10054);
  EXPECT_EQ(Error.Message, "Socket Error # 10054\r\nConnection reset by peer.");

  SocketEntryPoints.WSASetLastError(WSAEADDRINUSE);
  // The same code that passed above is raised once the caller does not list it.
  EXPECT_EQ(Raised<EIdSocketError>([&] { Stack->CheckResult(SOCKET_ERROR); }).SocketErrorCode,
            10048);
}

TEST(StackExceptions, FamilyAndFixedMessages) {
  // The text is taken as given: no "Socket Error #" line is put in front of it, unlike the
  // messages CheckResult raises.
  const EIdSocketError Error = EIdSocketError::CreateWithCode(10058, "closed");
  EXPECT_EQ(Error.SocketErrorCode, 10058);
  EXPECT_EQ(Error.Message, "closed");
  // Callers catch by the parents, so the family is part of the contract.
  EXPECT_THROW(throw EIdStackSetSizeExceeded(), EIdStackError);
  EXPECT_THROW(throw EIdStackInitializationFailed(), EIdStackError);
  EXPECT_THROW(throw EIdCouldNotBindSocket(), EIdSocketHandleError);
  EXPECT_THROW(throw EIdStackCanNotLoadWinsock("x"), EIdException);
  EXPECT_STREQ(EIdInvalidSocket().what(), "Cannot allocate socket.");
  EXPECT_STREQ(EIdCouldNotBindSocket().what(),
               "Could not bind socket. Address and port are already in use.");
}

// ---------------------------------------------------------------- addresses

TEST(IsDottedQuad, Table) {
  // Exactly four decimal numbers from 0 to 255 count. Leading zeros are accepted, but a sign, an
  // empty part or a trailing blank is not.
  const struct {
    const char* Text;
    bool Dotted;
  } Cases[] = {
      {"1.2.3.4", true},    {"127.0.0.1", true}, {"001.02.3.4", true}, {"255.255.255.255", true},
      {"0.0.0.0", true},    {"1.2.3", false},    {"1.2.3.4.5", false}, {"256.1.1.1", false},
      {"1.2.3.256", false}, {"-1.2.3.4", false}, {"1..3.4", false},    {"", false},
      {"a.b.c.d", false},   {"1.2.3.4 ", false}, {"localhost", false},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(TIdStack::IsDottedQuad(Case.Text), Case.Dotted) << '"' << Case.Text << '"';
  }
}

TEST(ParseAddress, BytesInNetworkOrder) {
  auto Stack = TIdStack::CreatePlatformStack();
  // The parser is looser than IsDottedQuad: 300 is 256 + 44, so its low byte 44 is stored, where
  // IsDottedQuad refuses numbers above 255.
  const struct {
    const char* Text;
    uint8_t Bytes[4];
  } Cases[] = {
      {"192.168.0.1", {192, 168, 0, 1}},
      {"10.0.0.254", {10, 0, 0, 254}},
      {"300.1.2.3", {44, 1, 2, 3}}, // only the low 8 bits of a number stay
      {"1.2.3.4.5", {1, 2, 3, 4}},  // a fifth number is ignored
  };
  for (const auto& Case : Cases) {
    const uint32_t Address = Stack->ParseAddress(Case.Text);
    // Comparing memory instead of the integer value keeps the check valid on hosts of either byte
    // order.
    EXPECT_EQ(std::memcmp(&Address, Case.Bytes, 4), 0) << Case.Text;
  }
  uint32_t Address;
  const uint8_t Bytes[4] = {10, 0, 0, 254};
  std::memcpy(&Address, Bytes, 4);
  EXPECT_EQ(Stack->FormatAddress(Address), "10.0.0.254");
  EXPECT_EQ(Stack->FormatAddress(Stack->ParseAddress("10.0.0.254")), "10.0.0.254");

  // The missing fourth number is read as an empty text, which is why the message quotes nothing
  // between its marks.
  EXPECT_EQ(Raised<EConvertError>([&] { Stack->ParseAddress("1.2.3"); }).Message,
            "'' is not a valid integer value");
  EXPECT_EQ(Raised<EConvertError>([&] { Stack->ParseAddress("1.x.3.4"); }).Message,
            "'x' is not a valid integer value");
}

// Records the names that reach a real lookup.
class LookupRecordingStack : public TIdStackWinsock {
public:
  std::string HostByName(const std::string& AHostName) override {
    Asked.push_back(AHostName);
    return "10.9.8.7";
  }
  std::vector<std::string> Asked;
};

TEST(HostToAddress, LocalAndNumericNamesNeedNoLookup) {
  LookupRecordingStack Stack;
  for (const char* Name : {"localhost", "LocalHost", "LOCALHOST"}) {
    EXPECT_EQ(Stack.HostToAddress(Name), "127.0.0.1");
  }
  EXPECT_EQ(Stack.HostToAddress("127.0.0.1"), "127.0.0.1");
  // A dotted quad comes back exactly as written; its leading zeros are neither removed nor read as
  // octal.
  EXPECT_EQ(Stack.HostToAddress("001.02.3.4"), "001.02.3.4");
  EXPECT_TRUE(Stack.Asked.empty());

  // 256 does not fit the last byte, so the text is no address in either notation and is treated as
  // a host name.
  EXPECT_EQ(Stack.HostToAddress("10.0.0.256"), "10.9.8.7");
  EXPECT_EQ(Stack.HostToAddress("camera"), "10.9.8.7");
  EXPECT_EQ(Stack.Asked, (std::vector<std::string>{"10.0.0.256", "camera"}));
}

TEST_F(StackTest, FailedLookupIsHostNotFound) {
  // Names under "invalid" never exist, so the answer comes without a name server.
  // A NUL byte would cut the name where the system lookup reads it.
  for (const std::string& Name :
       {std::string("camera.invalid"), std::string("NOWHERE.INVALID."), std::string("invalid"),
        std::string("127.0.0.1\0evil", 14), std::string("localhost\0", 10)}) {
    const auto Error = Raised<EIdSocketError>([&] { S().HostToAddress(Name); });
    EXPECT_EQ(Error.SocketErrorCode, 11001) << Name;
    EXPECT_EQ(Error.Message, "Socket Error # 11001\r\n") << Name;
  }
  EXPECT_EQ(S().HostByName("127.0.0.1"), "127.0.0.1");
}

TEST_F(StackTest, PortOfService) {
  EXPECT_EQ(S().PortOfService("http"), 80);
  EXPECT_EQ(S().PortOfService("8080"), 8080);
  EXPECT_EQ(S().PortOfService("99999"), 99999); // no range check
  // A text that is neither a known service nor a number is named in the error.
  const auto Error = Raised<EIdInvalidServiceName>([&] { S().PortOfService("foo"); });
  EXPECT_EQ(Error.Message, "foo is not a valid service.");

  const auto Names = S().ServicesOfPort(80);
  // The count is left open because a host's services table may list further names for the port; at
  // least one must exist before Get(0) is used.
  ASSERT_GE(Names->Count(), 1);
  EXPECT_EQ(Names->Get(0), "http");
  // A port without services gives an empty list, not a null one and not an exception.
  EXPECT_EQ(S().ServicesOfPort(0)->Count(), 0);
}

TEST_F(StackTest, RefreshBeforeTheFirstListRequest) {
  try {
    // Called before OwnAddressList, so the refresh itself has to provide the list. The check after
    // the handler holds even when the host name lookup raised.
    S().RefreshOwnAddresses();
  } catch (const EIdSocketError&) {
    // A host whose own name does not resolve still has its list.
  }
  ASSERT_NE(S().OwnAddresses, nullptr);
}

// Stands in its own address list for the host's.
class FixedAddressStack : public TIdStackWinsock {
public:
  // The list is used without being created here, so it has to exist before this runs. Clearing it
  // first keeps a second refresh from adding to the entries of the first.
  void RefreshOwnAddresses() override {
    OwnAddresses->Clear();
    for (const std::string& Address : Addresses) {
      OwnAddresses->Add(Address);
    }
  }
  std::vector<std::string> Addresses;
};

TEST(OwnAddressList, OneListRefilledByEveryCall) {
  FixedAddressStack Stack;
  Stack.Addresses = {"127.0.0.1", "127.0.1.1"};
  // The stack keeps ownership of the list. A caller that holds the pointer sees the contents
  // change with the next call: First goes from two entries to one without being fetched again.
  TStrings* First = Stack.OwnAddressList();
  EXPECT_EQ(First->Count(), 2);
  Stack.Addresses = {"127.0.0.2"};
  EXPECT_EQ(Stack.OwnAddressList(), First);
  EXPECT_EQ(First->Count(), 1);
  EXPECT_EQ(Stack.FirstOwnAddress(), "127.0.0.2");

  // Nothing refreshes the list between this line and FirstOwnAddress, so the error also shows that
  // FirstOwnAddress reads the addresses anew instead of using the entry left from before.
  Stack.Addresses.clear();
  EXPECT_EQ(Raised<EListError>([&] { Stack.FirstOwnAddress(); }).Message,
            "List index out of bounds (0)");
}

// ---------------------------------------------------------------- sockets over loopback

TEST_F(StackTest, ExchangeOverLoopback) {
  int32_t Port;
  auto Listener = Listen(Port);
  ASSERT_GT(Port, 0);
  auto Client = Own(S().NewSocket(SOCK_STREAM));
  // Connecting before accepting works in one thread because the system completes the connection
  // into the listener's queue; SockAccept then takes it from there.
  ASSERT_EQ(S().SockConnect(*Client, AF_INET, "127.0.0.1", Port), 0);

  std::string PeerIP;
  int32_t PeerPort = 0;
  auto Server = Own(S().SockAccept(*Listener, PeerIP, PeerPort));
  ASSERT_NE(static_cast<TSocket>(*Server), INVALID_SOCKET);
  int32_t Family = 0;
  std::string LocalIP;
  int32_t LocalPort = 0;
  S().SockLocalAddress(*Client, Family, LocalIP, LocalPort);
  EXPECT_EQ(Family, AF_INET);
  EXPECT_EQ(PeerIP, "127.0.0.1");
  // The port the server sees as its peer is the one the system gave the client, since the client
  // was not bound explicitly.
  EXPECT_EQ(PeerPort, LocalPort);
  std::string RemoteIP;
  int32_t RemotePort = 0;
  S().SockPeerAddress(*Client, Family, RemoteIP, RemotePort);
  EXPECT_EQ(RemoteIP, "127.0.0.1");
  EXPECT_EQ(RemotePort, Port);

  const std::string Hello("he\0llo", 6); // a NUL inside travels too
  EXPECT_EQ(S().SockSend(*Client, Hello.data(), 6, 0), 6);
  char Buffer[16] = {};
  int32_t Got = 0;
  // TCP keeps no message boundaries, so the six bytes may arrive in pieces. Each pass writes
  // behind what is already there and offers only the rest of the buffer: after 2 bytes it asks for
  // up to 14 more.
  while (Got < 6) {
    const int32_t Count = S().SockReceive(*Server, Buffer + Got, 16 - Got, 0);
    // A result of 0 or -1 would leave Got unchanged or move it back, so the test stops here
    // instead of looping.
    ASSERT_GT(Count, 0);
    Got += Count;
  }
  EXPECT_EQ(std::string(Buffer, 6), Hello);

  // Orderly close: the peer's receive gives 0.
  const int32_t NoDelay = 1;
  EXPECT_EQ(S().SockSetOption(*Client, IPPROTO_TCP, TCP_NODELAY, &NoDelay, 4), 0);
  // Only the client's sending side is closed. All six bytes were read before, so the server's next
  // receive meets the end of the stream and not leftover data.
  EXPECT_EQ(S().SockShutdown(*Client, SD_SEND), 0);
  EXPECT_EQ(S().SockReceive(*Server, Buffer, 16, 0), 0);
  // Sending after our own shutdown is the shutdown error the connection tolerates.
  EXPECT_EQ(S().SockSend(*Client, "x", 1, 0), SOCKET_ERROR);
  // On POSIX hosts the send fails with EPIPE, which the sockets layer reports under the same
  // number as ESHUTDOWN.
  EXPECT_EQ(S().SockLastError(), WSAESHUTDOWN);
}

TEST_F(StackTest, BindWithoutAddressIsAnyAndConnectNeedsOne) {
  auto Socket = Own(S().NewSocket(SOCK_STREAM));
  // An empty address binds to all interfaces, and port 0 lets the system choose a free port.
  ASSERT_EQ(S().SockBind(*Socket, AF_INET, "", 0), 0);
  int32_t Family;
  std::string IP;
  int32_t Port;
  S().SockLocalAddress(*Socket, Family, IP, Port);
  EXPECT_EQ(IP, "0.0.0.0");
  EXPECT_GT(Port, 0);
  // For a connect the empty address is an error of conversion, raised before there is any socket
  // result to check.
  EXPECT_THROW(S().SockConnect(*Socket, AF_INET, "", Port), EConvertError);
}

TEST_F(StackTest, RefusedConnect) {
  // A bound port nobody listens on answers a connect with a reset.
  auto Closed = Own(S().NewSocket(SOCK_STREAM));
  // Closed stays bound without listening until the test ends, which keeps the port from being
  // given to another program that might accept the connection.
  S().CheckResult(S().SockBind(*Closed, AF_INET, "127.0.0.1", 0));
  int32_t Family;
  std::string IP;
  int32_t Port;
  S().SockLocalAddress(*Closed, Family, IP, Port);

  auto Client = Own(S().NewSocket(SOCK_STREAM));
  const int32_t Result = S().SockConnect(*Client, AF_INET, "127.0.0.1", Port);
  EXPECT_EQ(Result, SOCKET_ERROR);
  // CheckResult takes the code from the last error, so no other socket call may come between the
  // failed connect and this line.
  const auto Error = Raised<EIdSocketError>([&] { S().CheckResult(Result); });
  EXPECT_EQ(Error.SocketErrorCode, 10061);
  EXPECT_EQ(Error.Message, "Socket Error # 10061\r\nConnection refused.");
}

TEST_F(StackTest, FailuresOnAClosedSocketAreReportedNotRaised) {
  // Creating a socket raises on failure, whereas the close, accept and select calls in these tests
  // return a value and leave the reason in SockLastError.
  EXPECT_THROW(S().NewSocket(12345), EIdInvalidSocket);
  EXPECT_EQ(S().SockClose(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(S().SockLastError(), WSAENOTSOCK);
  std::string IP = "stale";
  int32_t Port = 7;
  auto Plain = Own(S().NewSocket(SOCK_STREAM));
  // The socket was neither bound nor set to listen, so there is no queue to accept from.
  EXPECT_EQ(S().SockAccept(*Plain, IP, Port), INVALID_SOCKET);
  EXPECT_EQ(S().SockLastError(), WSAEINVAL);
  int32_t Family;
  // Asking for the peer of an unconnected socket has no peer to fill in, and here the failure is
  // raised.
  EXPECT_THROW(S().SockPeerAddress(*Plain, Family, IP, Port), EIdSocketError);
}

TEST_F(StackTest, SelectKeepsOnlyReadySockets) {
  std::unique_ptr<stacktest::TOwnedSocket> Client;
  std::unique_ptr<stacktest::TOwnedSocket> Server;
  Connect(Client, Server);

  // SockSelect rewrites the lists it is given, leaving only the ready sockets. That is why Read is
  // empty after a timeout and is filled again before the next call.
  TList Read;
  Read.Add(SocketToListItem(*Server));
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, 10), 0); // nothing sent yet
  EXPECT_EQ(Read.Count(), 0);

  Read.Add(SocketToListItem(*Server));
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, 0), 0); // zero only polls
  ASSERT_EQ(S().SockSend(*Client, "x", 1, 0), 1);
  // Client is added as a socket with nothing to read: the byte went from Client to Server, so only
  // Server may remain in Read.
  Read.Add(SocketToListItem(*Client));
  Read.Add(SocketToListItem(*Server));
  TList Write;
  Write.Add(SocketToListItem(*Client));
  // The result counts ready sockets over all lists, here Server for reading plus Client for
  // writing.
  EXPECT_EQ(S().SockSelect(&Read, &Write, nullptr, WaitForever), 2);
  ASSERT_EQ(Read.Count(), 1);
  EXPECT_EQ(ListItemToSocket(Read.Items(0)), static_cast<TSocket>(*Server));
  ASSERT_EQ(Write.Count(), 1);
  EXPECT_EQ(ListItemToSocket(Write.Items(0)), static_cast<TSocket>(*Client));

  // A socket closed under the wait is a failure, not a ready socket.
  Read.Clear();
  Read.Add(SocketToListItem(INVALID_SOCKET));
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, 0), SOCKET_ERROR);
  EXPECT_EQ(S().SockLastError(), WSAENOTSOCK);
  // The list is emptied on failure too, so entries left in it cannot be mistaken for ready
  // sockets.
  EXPECT_EQ(Read.Count(), 0);
}

// A socket whose only news is an error or a hang-up is ready for whoever
// waits on it; a wait without limit never comes back empty-handed.
TEST_F(StackTest, SelectReportsErrorsAndHangUpsToWritersAndTheErrorSet) {
#ifdef _WIN32
  GTEST_SKIP() << "what the POSIX layer makes of poll's error and hang-up events";
#endif
  std::unique_ptr<stacktest::TOwnedSocket> Client;
  std::unique_ptr<stacktest::TOwnedSocket> Server;
  Connect(Client, Server);
  // The server's abortive close resets the client: error and hang-up, no room
  // to write.
  const linger Abort{1, 0};
  S().CheckResult(S().SockSetOption(*Server, SOL_SOCKET, SO_LINGER, &Abort, sizeof(Abort)));
  // Close also sets the wrapper to INVALID_SOCKET, so its destructor does not close the same
  // number a second time.
  Server->Close();
  // Never connected: hang-up only.
  auto Fresh = Own(S().NewSocket(SOCK_STREAM));

  struct Case {
    const char* What;
    TSocket Socket;
    bool AsWriter; // else in the error set
  };
  const Case Cases[] = {{"reset, writer", *Client, true},
                        {"fresh, error set", *Fresh, false},
                        {"reset, error set", *Client, false}};
  for (const Case& C : Cases) {
    // Both kinds of wait are tried because a missed event shows differently: without a limit the
    // call would hang, while with 1000 milliseconds it would return 0.
    for (int32_t Limit : {WaitForever, 1000}) {
      // The list is built anew for each wait, since the previous call has rewritten its own.
      TList List;
      List.Add(SocketToListItem(C.Socket));
      const int32_t Ready = C.AsWriter ? S().SockSelect(nullptr, &List, nullptr, Limit)
                                       : S().SockSelect(nullptr, nullptr, &List, Limit);
      EXPECT_EQ(Ready, 1) << C.What << ", limit " << Limit;
      EXPECT_EQ(List.Count(), 1) << C.What << ", limit " << Limit;
    }
  }
}

TEST_F(StackTest, SelectTakesSixtyFourSocketsAndRefusesMore) {
  std::vector<std::unique_ptr<stacktest::TOwnedSocket>> Sockets;
  TList Read;
  for (int I = 0; I < 64; ++I) {
    // Bound datagram sockets that nobody sends to have nothing to read, so a full set of 64 can be
    // polled with the known result 0.
    Sockets.push_back(Own(S().NewSocket(SOCK_DGRAM)));
    S().CheckResult(S().SockBind(*Sockets.back(), AF_INET, "127.0.0.1", 0));
    Read.Add(SocketToListItem(*Sockets.back()));
  }
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, 0), 0);

  for (auto& Socket : Sockets) {
    Read.Add(SocketToListItem(*Socket));
  }
  // This 65th entry repeats the first socket; the limit applies to the entries in the list, not to
  // distinct sockets.
  Read.Add(SocketToListItem(*Sockets[0]));
  const auto Error =
      Raised<EIdStackSetSizeExceeded>([&] { S().SockSelect(nullptr, &Read, nullptr, 0); });
  EXPECT_EQ(Error.Message, "Set Size Exceeded.");
  // The size is checked before the list is changed, so the caller still has all its entries after
  // the exception.
  EXPECT_EQ(Read.Count(), 65); // untouched
}

TEST_F(StackTest, DatagramsCarryTheirSender) {
  auto Receiver = Own(S().NewSocket(SOCK_DGRAM));
  S().CheckResult(S().SockBind(*Receiver, AF_INET, "127.0.0.1", 0));
  int32_t Family;
  std::string IP;
  int32_t Port;
  S().SockLocalAddress(*Receiver, Family, IP, Port);
  auto Sender = Own(S().NewSocket(SOCK_DGRAM));
  // Binding the sender first fixes its port, so it can be read now and compared with what the
  // receiver reports.
  S().CheckResult(S().SockBind(*Sender, AF_INET, "127.0.0.1", 0));
  int32_t SenderPort;
  S().SockLocalAddress(*Sender, Family, IP, SenderPort);

  EXPECT_EQ(S().SockSendTo(*Sender, "ping", 4, 0, "127.0.0.1", Port), 4);
  char Buffer[8];
  std::string From;
  int32_t FromPort = 0;
  // A datagram arrives whole, so one receive gives all 4 bytes although 8 were offered; no loop is
  // needed as with the stream.
  EXPECT_EQ(S().SockReceiveFrom(*Receiver, Buffer, 8, 0, From, FromPort), 4);
  EXPECT_EQ(std::string(Buffer, 4), "ping");
  EXPECT_EQ(From, "127.0.0.1");
  EXPECT_EQ(FromPort, SenderPort);
}

TEST(ByteOrder, NetworkOrderIsBigEndian) {
  auto Stack = TIdStack::CreatePlatformStack();
  // The most significant byte, 1, must come first in memory on every host, so the bytes are
  // compared and not the number.
  const uint32_t Net = Stack->HostToNet32(0x01020304);
  const uint8_t Expected[4] = {1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(&Net, Expected, 4), 0);
  EXPECT_EQ(Stack->NetToHost32(Net), 0x01020304u);
  const uint16_t Net16 = Stack->HostToNet16(0x0102);
  EXPECT_EQ(std::memcmp(&Net16, Expected, 2), 0);
  EXPECT_EQ(Stack->NetToHost16(Net16), 0x0102);
}
