/*
 * Plays the server side of a TCP conversation from a script, so that a test can check what a
 * client sends and feed it chosen answers. The constructor listens on a loopback port picked by
 * the system and starts a thread, which takes one client and then runs the steps in order,
 * stopping at the first that fails. Steps talk through the link, which pairs the current
 * connection with a wake-up descriptor and copies received bytes into the capture buffers.
 * Failures are collected as text and are complete once Wait returns. The destructor's wake-up byte
 * ends pending polls, so the thread can be joined before the descriptors are closed.
 */
#include "tests/support/FakeServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

// The few socket calls that differ between the platforms.
#ifdef _WIN32

// The system's sockets, started once for the test program.
struct TSocketsStarted {
  // Winsock calls fail until WSAStartup has run, so a static object makes that call during static
  // initialisation.
  TSocketsStarted() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} SocketsStarted;

using SocketLength = int;
constexpr int SendNoSignal = 0;
constexpr int ShutWrite = SD_SEND;

int PollSockets(pollfd* Fds, unsigned Count, int LimitMs) {
  return WSAPoll(Fds, Count, LimitMs);
}
bool Interrupted() {
  return WSAGetLastError() == WSAEINTR;
}
bool WouldBlock() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
std::string LastErrorText() {
  return "error " + std::to_string(WSAGetLastError());
}
void CloseSocket(int Fd) {
  ::closesocket(static_cast<SOCKET>(Fd));
}
void SetNonBlocking(int Fd) {
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(Fd), FIONBIO, &on);
}
int AcceptSocket(int Fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(Fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// Only sockets can be polled here: the wake-up is a connected loopback pair.
bool MakeWakePair(int (&Fds)[2]) {
  // One thread can build both ends because connect completes against the listen backlog, before
  // accept is called. The bind uses port 0, and getsockname then writes the chosen port back into
  // addr for the connect. Index 0 receives the reading end and index 1 the writing end, the same
  // order as pipe gives.
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  if (listener != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    writer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (writer != INVALID_SOCKET &&
        ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      reader = ::accept(listener, nullptr, nullptr);
  }
  ::closesocket(listener);
  if (reader == INVALID_SOCKET) {
    ::closesocket(writer);
    return false;
  }
  Fds[0] = static_cast<int>(reader);
  Fds[1] = static_cast<int>(writer);
  return true;
}
void WakeUp(int Fd) {
  char c = 1;
  ::send(static_cast<SOCKET>(Fd), &c, 1, 0);
}

#else

using SocketLength = socklen_t;
// Sending to a client that has already closed would otherwise raise SIGPIPE and end the whole test
// program; with this flag send just returns an error.
constexpr int SendNoSignal = MSG_NOSIGNAL;
constexpr int ShutWrite = SHUT_WR;

int PollSockets(pollfd* Fds, unsigned Count, int LimitMs) {
  return ::poll(Fds, Count, LimitMs);
}
bool Interrupted() {
  return errno == EINTR;
}
bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
std::string LastErrorText() {
  return std::strerror(errno);
}
void CloseSocket(int Fd) {
  ::close(Fd);
}
void SetNonBlocking(int Fd) {
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
}
int AcceptSocket(int Fd) {
  return ::accept(Fd, nullptr, nullptr);
}
bool MakeWakePair(int (&Fds)[2]) {
  return ::pipe(Fds) == 0;
}
// The byte is never read back, so the reading end stays readable and every later poll that
// includes it returns at once. One call is therefore enough to stop the script thread wherever it
// is waiting.
void WakeUp(int Fd) {
  char c = 1;
  (void)!::write(Fd, &c, 1);
}

#endif

pollfd Watch(int Fd, short Events) {
  pollfd entry{};
  entry.fd = static_cast<decltype(entry.fd)>(Fd);
  entry.events = Events;
  return entry;
}

// Makes received bytes readable in failure messages: CR LF becomes \x0d\x0a. The backslash is
// escaped too, so a literal backslash cannot be mistaken for an escape. Iterating as unsigned char
// keeps a byte such as 0xFF at two hex digits instead of sign-extending it.
std::string Printable(std::string_view Bytes) {
  std::string out;
  for (unsigned char c : Bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The expected bytes with each "{port}" replaced by the server's port, which
// a script written before the server runs cannot know.
std::string WithPort(std::string Bytes, int Port) {
  // The search restarts from the beginning after each replacement, and ends because the inserted
  // digits can never form a new placeholder. The 6 is the length of "{port}".
  for (size_t p; (p = Bytes.find("{port}")) != std::string::npos;)
    Bytes.replace(p, 6, std::to_string(Port));
  return Bytes;
}

} // namespace

// ---------------------------------------------------------------- steps

Step Expect(std::string Bytes) {
  // The builders fill the step by position: kind, bytes, count, milliseconds, function. Fields a
  // kind does not use stay empty or zero.
  return {Step::kExpect, std::move(Bytes), 0, 0, {}};
}
Step ReadBytes(size_t Count) {
  return {Step::kReadBytes, {}, Count, 0, {}};
}
Step ReadUntil(std::string Marker) {
  return {Step::kReadUntil, std::move(Marker), 0, 0, {}};
}
Step ReadUntilClose() {
  return {Step::kReadUntilClose, {}, 0, 0, {}};
}
Step Send(std::string Bytes) {
  return {Step::kSend, std::move(Bytes), 0, 0, {}};
}
Step SendInPieces(std::string Bytes, size_t PieceSize, int GapMs) {
  // A piece size of 0 is raised to 1, because the sending loop advances by this count and would
  // otherwise never move on.
  return {Step::kSendInPieces, std::move(Bytes), PieceSize == 0 ? 1 : PieceSize, GapMs, {}};
}
Step SleepMs(int Ms) {
  return {Step::kSleep, {}, 0, Ms, {}};
}
Step ShutdownWrite() {
  return {Step::kShutdownWrite, {}, 0, 0, {}};
}
Step Close() {
  return {Step::kClose, {}, 0, 0, {}};
}
Step Reset() {
  return {Step::kReset, {}, 0, 0, {}};
}
Step Accept() {
  return {Step::kAccept, {}, 0, 0, {}};
}
Step Custom(std::function<void(Link&)> Fn) {
  return {Step::kCustom, {}, 0, 0, std::move(Fn)};
}

// ---------------------------------------------------------------- link

Link::WaitResult Link::WaitFor(short Events, int LimitMs) {
  pollfd fds[2] = {Watch(FFd, Events), Watch(FWakeFd, POLLIN)};
  for (;;) {
    int n = PollSockets(fds, 2, LimitMs);
    if (n < 0 && Interrupted())
      continue;
    if (n == 0)
      return WaitResult::TimedOut;
    // The wake-up is looked at before the link, so a stop wins even when the client has data
    // ready. An error or hang-up on the link counts as Ready, leaving the next send or recv to
    // report it.
    if (fds[1].revents != 0)
      return WaitResult::Stopped;
    return WaitResult::Ready;
  }
}

void Link::Capture(const char* Data, size_t Count) {
  if (FCapture != nullptr)
    FCapture->append(Data, Count);
  if (FAllCapture != nullptr)
    FAllCapture->append(Data, Count);
}

// Loops because a non-blocking send may accept only part of the data. StepLimitMs bounds each wait
// for buffer space, not the whole transfer.
bool Link::Send(std::string_view Data) {
  size_t done = 0;
  while (done < Data.size()) {
    const auto n =
        ::send(FFd, Data.data() + done, static_cast<int>(Data.size() - done), SendNoSignal);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && Interrupted())
      continue;
    if (n < 0 && WouldBlock()) {
      if (WaitFor(POLLOUT, StepLimitMs) != WaitResult::Ready)
        return false;
      continue;
    }
    return false;
  }
  return true;
}

// On failure, Out keeps the bytes that did arrive, which the callers put in their messages. Count
// cannot underflow, since ReadSome returns at most what it was asked for.
bool Link::ReadExact(size_t Count, std::string& Out) {
  while (Count > 0) {
    std::string got = ReadSome(Count);
    if (got.empty())
      return false;
    Count -= got.size();
    Out += got;
  }
  return true;
}

// Returns as soon as anything arrives, up to Max bytes. An empty result stands for a closed
// connection, an error, a timeout or a stop alike; the caller cannot tell which.
std::string Link::ReadSome(size_t Max) {
  std::string buf(Max, '\0');
  for (;;) {
    const auto n = ::recv(FFd, buf.data(), static_cast<int>(Max), 0);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      Capture(buf.data(), buf.size());
      return buf;
    }
    if (n == 0)
      return {};
    if (Interrupted())
      continue;
    if (!WouldBlock())
      return {};
    if (WaitFor(POLLIN, StepLimitMs) != WaitResult::Ready)
      return {};
  }
}

// ---------------------------------------------------------------- server

FakeServer::FakeServer(std::vector<Step> Script) : FScript(std::move(Script)) {
  // The destructor does not run when a constructor throws, so the failure path below closes all
  // three descriptors itself.
  if (!MakeWakePair(FWakePipe))
    throw std::runtime_error("fake server: no wake-up channel");
  FListenFd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
#ifndef _WIN32
  // (Windows' SO_REUSEADDR would let another program take the same port.)
  int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  SocketLength len = sizeof addr;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(FListenFd);
    CloseSocket(FWakePipe[0]);
    CloseSocket(FWakePipe[1]);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  // A pending connection can vanish between poll and accept. Non-blocking mode turns that into a
  // would-block result, which AcceptOne answers by polling again, rather than a hang that the
  // wake-up could not break.
  SetNonBlocking(FListenFd);
  FPort = ntohs(addr.sin_port);
  FLink.FWakeFd = FWakePipe[0];
  FLink.FAllCapture = &FReceived;
  // The thread starts last because it uses the listener, the port and the link set up above. The
  // socket is already listening, so a client may connect as soon as the constructor returns.
  FThread = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() {
  // Wake, join, then close: the thread may still be using these descriptors until the join
  // returns.
  WakeUp(FWakePipe[1]);
  if (FThread.joinable())
    FThread.join();
  CloseLink();
  CloseSocket(FListenFd);
  CloseSocket(FWakePipe[0]);
  CloseSocket(FWakePipe[1]);
}

void FakeServer::Wait() {
  std::unique_lock<std::mutex> hold(FDoneLock);
  FDoneChanged.wait(hold, [this] { return FDone.load(); });
}

void FakeServer::Fail(std::string What) {
  FFailures.push_back(std::move(What));
}

void FakeServer::CloseLink() {
  if (FLink.FFd >= 0)
    CloseSocket(FLink.FFd);
  FLink.FFd = -1;
}

bool FakeServer::AcceptOne() {
  // Accepting again first ends the previous connection, so at most one is open at a time.
  CloseLink();
  pollfd fds[2] = {Watch(FListenFd, POLLIN), Watch(FWakePipe[0], POLLIN)};
  for (;;) {
    int n = PollSockets(fds, 2, StepLimitMs);
    if (n < 0 && Interrupted())
      continue;
    if (n == 0) {
      Fail("no client connected");
      return false;
    }
    if (fds[1].revents != 0)
      return false;
    int fd = AcceptSocket(FListenFd);
    if (fd < 0) {
      if (Interrupted() || WouldBlock())
        continue;
      Fail("accept failed: " + LastErrorText());
      return false;
    }
    // The time limits and the wake-up in Link work only if send and recv return instead of
    // blocking.
    SetNonBlocking(fd);
    FLink.FFd = fd;
    FPerConnection.emplace_back();
    // The pointer is taken afresh after each emplace_back, so it refers to the newest entry even
    // if the container moved its elements.
    FLink.FCapture = &FPerConnection.back();
    return true;
  }
}

bool FakeServer::RunStep(const Step& S, size_t Index) {
  const std::string where = "step " + std::to_string(Index) + ": ";
  if (S.What == Step::kAccept)
    return AcceptOne();
  // Only Accept can follow a Close or Reset; any other step, even a sleep, fails here.
  if (FLink.FFd < 0) {
    Fail(where + "no open connection");
    return false;
  }
  switch (S.What) {
  case Step::kExpect: {
    const std::string want = WithPort(S.Bytes, FPort);
    std::string got;
    bool complete = FLink.ReadExact(want.size(), got);
    if (!complete || got != want) {
      Fail(where + "expected \"" + Printable(want) + "\", got \"" + Printable(got) + "\"");
      return false;
    }
    return true;
  }
  case Step::kReadBytes: {
    std::string got;
    if (!FLink.ReadExact(S.Count, got)) {
      Fail(where + "wanted " + std::to_string(S.Count) + " bytes, got " +
           std::to_string(got.size()));
      return false;
    }
    return true;
  }
  case Step::kReadUntil: {
    std::string got;
    while (got.size() < S.Bytes.size() ||
           got.compare(got.size() - S.Bytes.size(), S.Bytes.size(), S.Bytes) != 0) {
      // One byte at a time, so nothing after the marker is taken from the client.
      std::string one = FLink.ReadSome(1);
      if (one.empty()) {
        Fail(where + "no \"" + Printable(S.Bytes) + "\" in \"" + Printable(got) + "\"");
        return false;
      }
      got += one;
    }
    return true;
  }
  case Step::kReadUntilClose:
    // Empty also means a timeout or an error, so this step succeeds in those cases as well.
    for (;;) {
      std::string got = FLink.ReadSome();
      if (got.empty())
        return true;
    }
  case Step::kSend:
    if (!FLink.Send(S.Bytes)) {
      Fail(where + "send failed");
      return false;
    }
    return true;
  case Step::kSendInPieces:
    for (size_t at = 0; at < S.Bytes.size(); at += S.Count) {
      // Asking for no events turns WaitFor into a pause that a stop or a hang-up can cut short.
      // With 10 bytes in pieces of 4, the sends are 4, 4 and 2 bytes, with a pause before the
      // second and third.
      if (at > 0 && S.Ms > 0 && FLink.WaitFor(0, S.Ms) == Link::WaitResult::Stopped)
        return false;
      if (!FLink.Send(std::string_view(S.Bytes).substr(at, S.Count))) {
        Fail(where + "send failed");
        return false;
      }
    }
    return true;
  case Step::kSleep: {
    pollfd wake = Watch(FWakePipe[0], POLLIN);
    // Only a full timeout continues the script; a wake-up ends it without recording a failure.
    return PollSockets(&wake, 1, S.Ms) == 0;
  }
  case Step::kShutdownWrite: ::shutdown(FLink.FFd, ShutWrite); return true;
  case Step::kClose: CloseLink(); return true;
  case Step::kReset: {
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end.
    linger l{1, 0};
    ::setsockopt(FLink.FFd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    CloseLink();
    return true;
  }
  case Step::kCustom: S.Fn(FLink); return true;
  case Step::kAccept: break;
  }
  return true;
}

void FakeServer::Run() {
  // The first client is taken before step 0, so a script needs Accept only for later connections.
  if (AcceptOne()) {
    for (size_t i = 0; i < FScript.size(); ++i)
      if (!RunStep(FScript[i], i))
        break;
  }
  {
    // Setting the flag under the lock keeps Wait from testing it and then missing the notification
    // before it sleeps.
    std::lock_guard<std::mutex> hold(FDoneLock);
    FDone.store(true);
  }
  FDoneChanged.notify_all();
  // Hold whatever is still open, unread, until the server goes away.
  pollfd wake = Watch(FWakePipe[0], POLLIN);
  while (PollSockets(&wake, 1, -1) < 0 && Interrupted()) {
  }
}

} // namespace testsupport
