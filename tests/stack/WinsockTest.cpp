// The sockets layer under the stack: its error numbering, per-thread last
// error, signal-free sends and waits on any descriptor number.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "platform/winsock/Winsock.h"
#include "tests/stack/StackFixture.h"

using stacktest::StackTest;

// Several errno values may share one code, so the number cannot be turned back: ENOMEM and ENOBUFS
// both give 10055. EIO and ENOENT, which have no socket meaning, both give 10107.
TEST(WinsockErrors, ErrnoTakesTheCodeOfItsBsdName) {
  const struct {
    int Errno;
    int Code;
  } Cases[] = {
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},
      {EADDRINUSE, 10048},
      {ESHUTDOWN, 10058},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINPROGRESS, 10036},
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},
      {EAFNOSUPPORT, 10047},
      {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051},
      {ECONNABORTED, 10053},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {EHOSTUNREACH, 10065},
      {ENOTEMPTY, 10066},
      // No counterpart of the same name:
      {EPIPE, 10058},
      {ENOMEM, 10055},
      {ENFILE, 10024},
      {EPERM, 10013},
      {EIO, 10107},
      {ENOENT, 10107},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Winsock::WinsockErrorFromErrno(Case.Errno), Case.Code) << Case.Errno;
  }
  EXPECT_EQ(Winsock::WinsockErrorFromLookup(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
  EXPECT_EQ(Winsock::WinsockErrorFromLookup(EAI_AGAIN, 0), WSATRY_AGAIN);
  EXPECT_EQ(Winsock::WinsockErrorFromLookup(EAI_FAIL, 0), WSANO_RECOVERY);
  // EAI_SYSTEM only says that the reason is in errno, so here the second argument decides the
  // code.
  EXPECT_EQ(Winsock::WinsockErrorFromLookup(EAI_SYSTEM, ECONNREFUSED), WSAECONNREFUSED);
}

TEST(WinsockErrors, LastErrorBelongsToTheThread) {
  Winsock::WSASetLastError(WSAECONNRESET);
  int Other = 0;
  // Joining at once makes it safe to capture Other by reference and ensures the other thread has
  // set its error before this thread's is read.
  std::thread([&] {
    Winsock::WSASetLastError(WSAETIMEDOUT);
    Other = Winsock::WSAGetLastError();
  }).join();
  EXPECT_EQ(Other, WSAETIMEDOUT);
  EXPECT_EQ(Winsock::WSAGetLastError(), WSAECONNRESET);
}

TEST_F(StackTest, SendingToAVanishedPeerFailsWithoutASignal) {
  std::unique_ptr<stacktest::TOwnedSocket> Client;
  std::unique_ptr<stacktest::TOwnedSocket> Server;
  Connect(Client, Server);
  Server->Close();
  // The first sends may still be taken; the peer's reset turns up within a few.
  // A SIGPIPE would end the test program here.
  int32_t Result = 0;
  // The limit of 1000 turns a missing error into a failed assertion instead of an endless loop.
  for (int I = 0; I < 1000 && Result != SOCKET_ERROR; ++I) {
    Result = S().SockSend(*Client, "data", 4, 0);
  }
  ASSERT_EQ(Result, SOCKET_ERROR);
  const int32_t Code = S().SockLastError();
  // The code depends on timing: a send may meet the reset itself, or come after it and fail with
  // EPIPE, which becomes WSAESHUTDOWN.
  EXPECT_TRUE(Code == WSAECONNRESET || Code == WSAESHUTDOWN) << Code;
}

TEST_F(StackTest, WaitsWorkForDescriptorsBeyondTheHostsSetSize) {
  rlimit Files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Files), 0);
  const int High = 1500; // above the host's FD_SETSIZE of 1024
  if (Files.rlim_cur <= static_cast<rlim_t>(High)) {
    rlimit Raised = Files;
    // Only the soft limit is raised, to 4096 or the hard limit if that is lower. It has to exceed
    // 1500 for descriptor 1500 to be allowed.
    Raised.rlim_cur = std::min<rlim_t>(Files.rlim_max, 4096);
    if (Raised.rlim_cur <= static_cast<rlim_t>(High) || setrlimit(RLIMIT_NOFILE, &Raised) != 0) {
      GTEST_SKIP() << "no descriptor numbers above " << High << " allowed";
    }
  }
  std::unique_ptr<stacktest::TOwnedSocket> Client;
  std::unique_ptr<stacktest::TOwnedSocket> Server;
  Connect(Client, Server);
  // The copy refers to the same connection under the number 1500. Server and HighServer each close
  // their own descriptor.
  ASSERT_EQ(dup2(static_cast<int>(static_cast<TSocket>(*Server)), High), High);
  auto HighServer = Own(static_cast<TSocket>(High));

  TList Read;
  Read.Add(SocketToListItem(*HighServer));
  // A host fd_set has one bit for each number below 1024 and no place for 1500, so the wait must
  // not depend on one.
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, 5), 0);
  ASSERT_EQ(S().SockSend(*Client, "x", 1, 0), 1);
  Read.Add(SocketToListItem(*HighServer));
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, WaitForever), 1);
  EXPECT_EQ(Read.Count(), 1);
}

TEST(WinsockLayer, SocketsAreNotInheritedByChildPrograms) {
  const SOCKET S = Winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(S, INVALID_SOCKET);
  // With the close-on-exec flag set, the descriptor is closed when the process starts another
  // program.
  EXPECT_NE(fcntl(static_cast<int>(S), F_GETFD) & FD_CLOEXEC, 0);
  // The socket was made without a stack or TOwnedSocket, so it is closed by hand.
  Winsock::closesocket(S);
}

TEST(WinsockLayer, TextAddresses) {
  EXPECT_EQ(Winsock::inet_addr("garbage"), INADDR_NONE);
  const uint32_t Address = Winsock::inet_addr("10.0.0.254");
  in_addr In{};
  In.s_addr = Address;
  EXPECT_STREQ(Winsock::inet_ntoa(In), "10.0.0.254");
}
