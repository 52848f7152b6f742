/*
 * Sends service state to the socket named in NOTIFY_SOCKET and pings the systemd watchdog. The
 * constructor reads the environment once; without a usable socket Send returns false. Alive is
 * meant to be called repeatedly and decides itself when a ping is due.
 */
#include "recorder/ServiceNotify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifdef _WIN32

TServiceNotify::TServiceNotify() {}
TServiceNotify::~TServiceNotify() {}

bool TServiceNotify::Send(const std::string&) {
  return false;
}

#else

TServiceNotify::TServiceNotify() {
  const char* Name = std::getenv("NOTIFY_SOCKET");
  if (!Name || (Name[0] != '/' && Name[0] != '@'))
    return;
  const size_t Length = std::strlen(Name);
  sockaddr_un& Address = FAddress;
  // The strict upper bound leaves room for the NUL that a path name needs.
  if (Length < 2 || Length >= sizeof Address.sun_path)
    return;
  Address.sun_family = AF_UNIX;
  std::memcpy(Address.sun_path, Name, Length);
  socklen_t Size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Length);
  // An abstract name: the leading '@' stands for a NUL and the name is not
  // NUL-terminated.
  if (Name[0] == '@')
    Address.sun_path[0] = '\0';
  else
    ++Size;
  FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FFd < 0)
    return;
  FAddressSize = Size;
  // The watchdog is meant for the main process only when WATCHDOG_PID says so.
  const char* Usec = std::getenv("WATCHDOG_USEC");
  const char* Pid = std::getenv("WATCHDOG_PID");
  if (Usec && (!Pid || std::strtoll(Pid, nullptr, 10) == getpid())) {
    char* End = nullptr;
    const unsigned long long V = std::strtoull(Usec, &End, 10);
    if (End != Usec && *End == '\0')
      FWatchdogUsec = V;
  }
}

TServiceNotify::~TServiceNotify() {
  if (FFd >= 0)
    close(FFd);
}

bool TServiceNotify::Send(const std::string& State) {
  if (FFd < 0)
    return false;
  // The exact address size matters: in an abstract name every byte counts, trailing NULs included.
  return sendto(FFd, State.data(), State.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&FAddress),
                FAddressSize) == static_cast<ssize_t>(State.size());
}

#endif

void TServiceNotify::Alive(int64_t SteadyNowMs) {
  if (FWatchdogUsec == 0)
    return;
  // Microseconds to a third of the timeout in milliseconds: 30000000 gives a ping every 10000 ms.
  const int64_t Every = static_cast<int64_t>(FWatchdogUsec / 3000);
  // INT64_MIN marks no ping yet; testing it first avoids an overflowing subtraction.
  if (FLastPingMs != INT64_MIN && SteadyNowMs - FLastPingMs < Every)
    return;
  // A failed send leaves the time unchanged, so the next call tries again.
  if (Send("WATCHDOG=1"))
    FLastPingMs = SteadyNowMs;
}
