// The binding to the sockets library: loading, start-up and release, what
// select is handed, and the fast file sender.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "stack/IdWinsock.h"
#include "tests/stack/StackFixture.h"

using stacktest::StackTest;

namespace {

// What the stand-in library entries saw, in call order.
std::vector<std::string> Calls;
// One entry for each recorded call; a call without a limit is stored as -1 and -1.
std::vector<timeval> SelectLimits;
std::vector<bool> SelectSetsGiven;

// Functions of different signatures pass through one plain function pointer type, so all of them
// fit the override table.
Winsock::FARPROC AsProc(auto Function) {
  return reinterpret_cast<Winsock::FARPROC>(reinterpret_cast<void (*)()>(Function));
}

bool LibraryLoaded() {
  // Asking for the module handle does not load the library, so the question leaves the state it
  // reports unchanged.
  return Winsock::GetModuleHandleA(SocketLibraryFileName) != nullptr;
}

// The real start-up is not called, so the library stays unstarted in the test that uses this.
int RefusingStartup(Winsock::WORD, Winsock::WSADATA*) {
  Calls.push_back("WSAStartup");
  return WSASYSNOTREADY;
}
int RecordingCancel() {
  // A call made after the release is recorded under another name, so comparing Calls checks the
  // order against the unloading as well.
  Calls.push_back(LibraryLoaded() ? "WSACancelBlockingCall" : "WSACancelBlockingCall unloaded");
#ifdef _WIN32
  return ::WSACancelBlockingCall();
#else
  return Winsock::WSACancelBlockingCall();
#endif
}
int RecordingCleanup() {
  Calls.push_back(LibraryLoaded() ? "WSACleanup" : "WSACleanup unloaded");
#ifdef _WIN32
  return ::WSACleanup();
#else
  return Winsock::WSACleanup();
#endif
}
int RecordingSelect(int, Winsock::fd_set* R, Winsock::fd_set* W, Winsock::fd_set* E,
                    const timeval* Limit) {
  Calls.push_back("select");
  SelectSetsGiven.push_back(R != nullptr && W != nullptr && E != nullptr);
  // The marker keeps a wait without limit apart from a poll, whose limit is 0 and 0.
  SelectLimits.push_back(Limit != nullptr ? *Limit : timeval{-1, -1});
  // Empty sets match the returned 0: no socket is ready.
  R->fd_count = W->fd_count = E->fd_count = 0;
  return 0;
}

class WinsockBindingTest : public StackTest {
protected:
  void SetUp() override {
    // The records are globals and outlive a test, so each test has to start with empty ones.
    Calls.clear();
    SelectLimits.clear();
    SelectSetsGiven.clear();
  }
};

} // namespace

TEST_F(WinsockBindingTest, ResolvesAllFiftyOneNamesAndStartsVersionOneOne) {
  ASSERT_EQ(Winsock::WinsockExportCount, 51);
  // The first use of S() creates the stack, and with it the library is loaded and its entries are
  // filled.
  S();
  ASSERT_TRUE(LibraryLoaded());
  for (const char* Name : Winsock::WinsockExportNames) {
    EXPECT_NE(Winsock::GetProcAddress(SocketLibraryHandle, Name), nullptr) << Name;
  }
  EXPECT_NE(SocketEntryPoints.WSAFDIsSet, nullptr);
  EXPECT_NE(SocketEntryPoints.GetAcceptExSockaddrs, nullptr);
  const TIdStackVersion& Version = *S().VersionInfo;
  // Major and minor version take one byte each, so 0x0101 is version 1.1.
  EXPECT_EQ(Version.AgreedVersion, 0x0101);
#ifdef _WIN32
  // The system's library offers more than the version asked for.
  EXPECT_GE(Version.HighestVersion, 0x0101);
#else
  EXPECT_EQ(Version.HighestVersion, 0x0101);
#endif
  EXPECT_EQ(Version.StackName, "Winsock stack");
  EXPECT_FALSE(Version.LibraryDescription.empty());
  EXPECT_GT(Version.MaxSocketCount, 0);
}

TEST_F(WinsockBindingTest, DestroyingCancelsCleansUpThenReleases) {
  // The overrides have to be in place before S() creates the stack, because its entries are taken
  // from the library at that point.
  Winsock::OverrideLibrary(SocketLibraryFileName,
                           {{"WSACancelBlockingCall", AsProc(&RecordingCancel)},
                            {"WSACleanup", AsProc(&RecordingCleanup)}},
                           true);
  S();
  // Destroying the stack here, not in TearDown, lets the test look at the library afterwards; the
  // later reset finds nothing to do.
  Stack.reset();
  EXPECT_EQ(Calls, (std::vector<std::string>{"WSACancelBlockingCall", "WSACleanup"}));
  EXPECT_FALSE(LibraryLoaded());
  EXPECT_EQ(SocketLibraryHandle, nullptr);
}

TEST_F(WinsockBindingTest, MissingLibraryFailsTheConstruction) {
  // The false makes the library itself unavailable, unlike the true of the other tests, which
  // replaces single entries.
  Winsock::OverrideLibrary(SocketLibraryFileName, {}, false);
  try {
    TIdStack::CreatePlatformStack();
    FAIL() << "constructed without a library";
  } catch (const EIdStackCanNotLoadWinsock& Error) {
    EXPECT_EQ(Error.Message, "wsock32.dll could not be loaded.");
  }
  EXPECT_EQ(SocketLibraryHandle, nullptr);
}

TEST_F(WinsockBindingTest, RefusedStartupReleasesTheLibrary) {
  Winsock::OverrideLibrary(SocketLibraryFileName,
                           {{"WSAStartup", AsProc(&RefusingStartup)},
                            {"WSACancelBlockingCall", AsProc(&RecordingCancel)},
                            {"WSACleanup", AsProc(&RecordingCleanup)}},
                           true);
  try {
    TIdStack::CreatePlatformStack();
    FAIL() << "constructed although start-up was refused";
  } catch (const EIdStackInitializationFailed& Error) {
    EXPECT_EQ(Error.Message, "Winsock Initialization Error.");
  }
  // The cancel and clean-up calls are made even after a refused start-up, and both while the
  // library is still loaded.
  EXPECT_EQ(Calls, (std::vector<std::string>{"WSAStartup", "WSACancelBlockingCall", "WSACleanup"}));
  EXPECT_FALSE(LibraryLoaded());
}

TEST_F(WinsockBindingTest, SelectGetsSecondsAndMicroseconds) {
  Winsock::OverrideLibrary(SocketLibraryFileName, {{"select", AsProc(&RecordingSelect)}}, true);
  TList Read;
  // The number 3 need not be an open socket, since the replaced select does not use it.
  Read.Add(SocketToListItem(3));
  EXPECT_EQ(S().SockSelect(&Read, nullptr, nullptr, 1500), 0);
  EXPECT_EQ(S().SockSelect(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(S().SockSelect(nullptr, nullptr, nullptr, WaitForever), 0);
  EXPECT_EQ(S().SockSelect(nullptr, nullptr, nullptr, 999), 0);
  ASSERT_EQ(SelectLimits.size(), 4u);
  // 1500 milliseconds split into 1 second and 500 times 1000 microseconds; 999 gives no full
  // second and 999000.
  EXPECT_EQ(SelectLimits[0].tv_sec, 1);
  EXPECT_EQ(SelectLimits[0].tv_usec, 500000);
  EXPECT_EQ(SelectLimits[1].tv_sec, 0);
  EXPECT_EQ(SelectLimits[1].tv_usec, 0);
  EXPECT_EQ(SelectLimits[2].tv_sec, -1); // no limit at all
  EXPECT_EQ(SelectLimits[3].tv_usec, 999000);
  EXPECT_EQ(SelectSetsGiven, std::vector<bool>(4, true)); // never a null set
  EXPECT_EQ(Read.Count(), 0);

  for (int I = 0; I < 65; ++I) {
    Read.Add(SocketToListItem(3));
  }
  EXPECT_THROW(S().SockSelect(&Read, nullptr, nullptr, 0), EIdStackSetSizeExceeded);
  // The count is still 4, so the oversized list was refused before the library was reached.
  EXPECT_EQ(SelectLimits.size(), 4u); // select was not called
}

TEST_F(WinsockBindingTest, FastFileSenderSendsTheWholeFile) {
  ASSERT_NE(FastFileSender, nullptr);
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char Name[] = "/tmp/stack-transmit-XXXXXX";
  const int Fd = mkstemp(Name);
  ASSERT_GE(Fd, 0);
  close(Fd);
  std::string Content;
  for (int I = 0; I < 100000; ++I) {
    // The product is cut to one byte. As 7 and 256 share no factor, all 256 values occur before
    // the pattern repeats, so a lost or shifted piece shows.
    Content += static_cast<char>(I * 7);
  }
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before it is sent.
  std::ofstream(Name, std::ios::binary) << Content;

  std::unique_ptr<stacktest::TOwnedSocket> Client;
  std::unique_ptr<stacktest::TOwnedSocket> Server;
  Connect(Client, Server);
  // The receiver drains while the sender runs, so no buffer size matters.
  std::string Received;
  std::thread Reader([&] {
    char Buffer[8192];
    int32_t Count;
    while ((Count = S().SockReceive(*Server, Buffer, sizeof(Buffer), 0)) > 0) {
      Received.append(Buffer, static_cast<size_t>(Count));
    }
  });
  const int32_t Sent = FastFileSender(*Client, Name);
  // A file that cannot be opened gives 0, and the comparison of Received shows that no bytes were
  // added to the stream.
  EXPECT_EQ(FastFileSender(*Client, std::string(Name) + ".missing"), 0);
  // The reader stops only when its receive returns 0 or less; without this shutdown the join would
  // wait for ever.
  S().SockShutdown(*Client, SD_SEND);
  Reader.join();
  std::remove(Name);
  EXPECT_EQ(Sent, 100000);
  EXPECT_EQ(Received, Content);
}
