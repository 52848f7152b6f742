#include "tests/support/FakeServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

void SetNonBlocking(int Fd) {
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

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

} // namespace

// ---------------------------------------------------------------- steps

Step Expect(std::string Bytes) {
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
  pollfd fds[2] = {{FFd, Events, 0}, {FWakeFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, LimitMs);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      return WaitResult::TimedOut;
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

bool Link::Send(std::string_view Data) {
  size_t done = 0;
  while (done < Data.size()) {
    ssize_t n = ::send(FFd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(POLLOUT, StepLimitMs) != WaitResult::Ready)
        return false;
      continue;
    }
    return false;
  }
  return true;
}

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

std::string Link::ReadSome(size_t Max) {
  std::string buf(Max, '\0');
  for (;;) {
    ssize_t n = ::recv(FFd, buf.data(), Max, 0);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      Capture(buf.data(), buf.size());
      return buf;
    }
    if (n == 0)
      return {};
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {};
    if (WaitFor(POLLIN, StepLimitMs) != WaitResult::Ready)
      return {};
  }
}

// ---------------------------------------------------------------- server

FakeServer::FakeServer(std::vector<Step> Script) : FScript(std::move(Script)) {
  if (::pipe(FWakePipe) != 0)
    throw std::runtime_error("fake server: pipe failed");
  FListenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(FListenFd);
    ::close(FWakePipe[0]);
    ::close(FWakePipe[1]);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  SetNonBlocking(FListenFd);
  FPort = ntohs(addr.sin_port);
  FLink.FWakeFd = FWakePipe[0];
  FLink.FAllCapture = &FReceived;
  FThread = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() {
  char c = 1;
  (void)!::write(FWakePipe[1], &c, 1);
  if (FThread.joinable())
    FThread.join();
  CloseLink();
  ::close(FListenFd);
  ::close(FWakePipe[0]);
  ::close(FWakePipe[1]);
}

void FakeServer::Wait() {
  FDone.wait(false);
}

void FakeServer::Fail(std::string What) {
  FFailures.push_back(std::move(What));
}

void FakeServer::CloseLink() {
  if (FLink.FFd >= 0)
    ::close(FLink.FFd);
  FLink.FFd = -1;
}

bool FakeServer::AcceptOne() {
  CloseLink();
  pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, StepLimitMs);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0) {
      Fail("no client connected");
      return false;
    }
    if (fds[1].revents != 0)
      return false;
    int fd = ::accept(FListenFd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      Fail(std::string("accept failed: ") + std::strerror(errno));
      return false;
    }
    SetNonBlocking(fd);
    FLink.FFd = fd;
    FPerConnection.emplace_back();
    FLink.FCapture = &FPerConnection.back();
    return true;
  }
}

bool FakeServer::RunStep(const Step& S, size_t Index) {
  const std::string where = "step " + std::to_string(Index) + ": ";
  if (S.What == Step::kAccept)
    return AcceptOne();
  if (FLink.FFd < 0) {
    Fail(where + "no open connection");
    return false;
  }
  switch (S.What) {
  case Step::kExpect: {
    std::string got;
    bool complete = FLink.ReadExact(S.Bytes.size(), got);
    if (!complete || got != S.Bytes) {
      Fail(where + "expected \"" + Printable(S.Bytes) + "\", got \"" + Printable(got) + "\"");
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
      if (at > 0 && S.Ms > 0 && FLink.WaitFor(0, S.Ms) == Link::WaitResult::Stopped)
        return false;
      if (!FLink.Send(std::string_view(S.Bytes).substr(at, S.Count))) {
        Fail(where + "send failed");
        return false;
      }
    }
    return true;
  case Step::kSleep: {
    pollfd wake{FWakePipe[0], POLLIN, 0};
    return ::poll(&wake, 1, S.Ms) == 0;
  }
  case Step::kShutdownWrite: ::shutdown(FLink.FFd, SHUT_WR); return true;
  case Step::kClose: CloseLink(); return true;
  case Step::kReset: {
    linger l{1, 0};
    ::setsockopt(FLink.FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseLink();
    return true;
  }
  case Step::kCustom: S.Fn(FLink); return true;
  case Step::kAccept: break;
  }
  return true;
}

void FakeServer::Run() {
  if (AcceptOne()) {
    for (size_t i = 0; i < FScript.size(); ++i)
      if (!RunStep(FScript[i], i))
        break;
  }
  FDone.store(true);
  FDone.notify_all();
  // Hold whatever is still open, unread, until the server goes away.
  pollfd wake{FWakePipe[0], POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
  }
}

} // namespace testsupport
