#include "tests/fuzz/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzsupport {

namespace {

// How long the peer waits for a client that neither sends nor closes; only a
// client fault makes it wait at all.
constexpr int kDrainLimitMs = 2000;

[[noreturn]] void Die(const char* AWhat) {
  std::perror(AWhat);
  std::abort();
}

} // namespace

LoopbackPeer::LoopbackPeer() {
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0)
    Die("peer socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Die("peer listen");
  FPort = ntohs(a.sin_port);
  FThread = std::thread([this] { Run(); });
}

LoopbackPeer::~LoopbackPeer() {
  FStop = true;
  ::shutdown(FListenFd, SHUT_RDWR);
  FThread.join();
  ::close(FListenFd);
}

void LoopbackPeer::SetAnswer(std::string AAnswer) {
  std::lock_guard<std::mutex> g(FLock);
  FAnswer = std::move(AAnswer);
}

void LoopbackPeer::Run() {
  while (!FStop) {
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    Serve(fd);
    ::close(fd);
  }
}

void LoopbackPeer::Serve(int AFd) {
  std::string answer;
  {
    std::lock_guard<std::mutex> g(FLock);
    answer = FAnswer;
  }
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(AFd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(AFd, SHUT_WR);
  char sink[4096];
  pollfd p{AFd, POLLIN, 0};
  while (::poll(&p, 1, kDrainLimitMs) > 0) {
    const ssize_t n = ::recv(AFd, sink, sizeof(sink), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
  }
}

LoopbackPeer& SharedPeer() {
  // Never destroyed: the fuzzer leaves through exit() from anywhere.
  static LoopbackPeer* peer = new LoopbackPeer();
  return *peer;
}

} // namespace fuzzsupport
