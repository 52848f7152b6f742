// A scripted loopback peer for exact-bytes tests.
//
// The server listens on 127.0.0.1 at a port the system chooses, and a thread
// of its own plays a script against the connections it accepts. Each step
// either checks or captures what the client sent, or sends, pauses or ends the
// connection in a chosen way. Whatever goes wrong on the server's side (bytes
// that differ from the expectation, a client that never connects or never
// sends) is recorded as a failure and ends the script, never a hang: every wait
// is bounded by StepLimitMs and by the server's destruction.
//
//   using namespace testsupport;
//   FakeServer server({
//       Expect("GET / HTTP/1.0\r\n"),      // the client must send exactly this
//       ReadUntil("\r\n\r\n"),             // then anything up to a blank line
//       Send("HTTP/1.0 200 OK\r\n\r\nhi"), // one send
//       SendInPieces("abcdef", 1, 2),      // one byte per send, 2 ms apart
//       SleepMs(20),
//       Close(),                           // orderly close (FIN)
//   });
//   ... connect a client to server.Port() and talk ...
//   server.Wait();                         // join the script
//   EXPECT_EQ(server.Failures(), std::vector<std::string>{});
//   EXPECT_EQ(server.Received(), "GET / HTTP/1.0\r\nHost: x\r\n\r\n");
//
// Steps:
//   Expect(bytes)             read exactly size(bytes) bytes; they must equal bytes
//                             ("{port}" in bytes stands for the server's port)
//   ReadBytes(n)              read exactly n bytes, whatever they are
//   ReadUntil(marker)         read until what this connection received ends in marker
//   ReadUntilClose()          read (capturing) until the client closes its side
//   Send(bytes)               send all of bytes
//   SendInPieces(b, n, ms)    send b in pieces of n bytes with ms between them
//   SleepMs(ms)               pause (bounded by the server's destruction)
//   ShutdownWrite()           half-close: the client sees the end, may still send
//   Close()                   orderly close of the connection
//   Reset()                   abortive close: the client's next receive fails
//   Accept()                  take the next connection (closing the current one)
//   Custom(fn)                fn(Link&) does anything else on the connection
//
// The first connection is accepted before the first step. A script that ends
// with the connection still open holds it open, silent and unread, until the
// server is destroyed: "accepts and stays silent" is the empty script, and a
// script that must capture everything up to the client's close ends with
// ReadUntilClose(). Wait() returns once the last step has run; Received() and
// Failures() are meant to be read after it. The destructor stops the script
// wherever it is, closes everything and joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// Longest any single step waits for the client before it counts as a failure.
inline constexpr int StepLimitMs = 5000;

// The accepted connection as a Custom step sees it.
class Link {
public:
  // All of Data, or false when the peer went away or the server is stopping.
  bool Send(std::string_view Data);
  // Exactly Count bytes appended to Out (and to the capture), or false.
  bool ReadExact(size_t Count, std::string& Out);
  // Whatever arrives next (at most Max bytes); empty at the client's close,
  // on a failure or when the server is stopping.
  std::string ReadSome(size_t Max = 65536);
  int Fd() const { return FFd; }

private:
  friend class FakeServer;
  enum class WaitResult { Ready, Stopped, TimedOut };
  WaitResult WaitFor(short Events, int LimitMs);
  void Capture(const char* Data, size_t Count);

  int FFd = -1;
  int FWakeFd = -1;
  std::string* FCapture = nullptr;
  std::string* FAllCapture = nullptr;
};

struct Step {
  enum Kind {
    kExpect,
    kReadBytes,
    kReadUntil,
    kReadUntilClose,
    kSend,
    kSendInPieces,
    kSleep,
    kShutdownWrite,
    kClose,
    kReset,
    kAccept,
    kCustom
  };
  Kind What;
  std::string Bytes;
  size_t Count = 0;
  int Ms = 0;
  std::function<void(Link&)> Fn;
};

Step Expect(std::string Bytes);
Step ReadBytes(size_t Count);
Step ReadUntil(std::string Marker);
Step ReadUntilClose();
Step Send(std::string Bytes);
Step SendInPieces(std::string Bytes, size_t PieceSize, int GapMs);
Step SleepMs(int Ms);
Step ShutdownWrite();
Step Close();
Step Reset();
Step Accept();
Step Custom(std::function<void(Link&)> Fn);

class FakeServer {
public:
  explicit FakeServer(std::vector<Step> Script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return FPort; }
  // Waits until the script has run to its end (or failed).
  void Wait();
  // Everything the server read, all connections in order.
  const std::string& Received() const { return FReceived; }
  // What each accepted connection read.
  const std::vector<std::string>& ReceivedPerConnection() const { return FPerConnection; }
  const std::vector<std::string>& Failures() const { return FFailures; }
  // Whether the script has finished (Wait returns at once).
  bool Done() const { return FDone.load(); }

private:
  void Run();
  bool AcceptOne();
  void CloseLink();
  bool RunStep(const Step& S, size_t Index);
  void Fail(std::string What);

  std::vector<Step> FScript;
  int FListenFd = -1;
  int FWakePipe[2] = {-1, -1};
  int FPort = 0;
  Link FLink;
  std::string FReceived;
  std::vector<std::string> FPerConnection;
  std::vector<std::string> FFailures;
  std::atomic<bool> FDone{false};
  // Not atomic wait: mingw's lost a wake-up.
  std::mutex FDoneLock;
  std::condition_variable FDoneChanged;
  std::thread FThread;
};

} // namespace testsupport
