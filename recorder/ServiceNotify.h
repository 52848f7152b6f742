// Tells the service manager how the recorder is doing, over the datagram
// socket it names in NOTIFY_SOCKET: ready once started, alive from every
// finished cycle (so a recorder that hangs is restarted by the watchdog), and
// stopping at the end. Without NOTIFY_SOCKET every call does nothing, and on
// Windows, which has no such service manager, nothing is ever sent.
#pragma once

#include <cstdint>
#include <string>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif

class TServiceNotify {
public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment.
  TServiceNotify();
  ~TServiceNotify();
  TServiceNotify(const TServiceNotify&) = delete;
  TServiceNotify& operator=(const TServiceNotify&) = delete;

  bool Enabled() const { return FFd >= 0; }
  // The watchdog's interval in microseconds; 0 when there is no watchdog for
  // this process.
  uint64_t WatchdogUsec() const { return FWatchdogUsec; }

  // One datagram of newline-separated assignments ("READY=1"); false when it
  // could not be sent.
  bool Send(const std::string& State);
  bool Ready() { return Send("READY=1"); }
  bool Stopping() { return Send("STOPPING=1"); }
  // Pings the watchdog when a third of its interval has passed since the last
  // ping (the steady clock in ms), so a finished cycle each second costs a
  // datagram only every few seconds.
  void Alive(int64_t SteadyNowMs);

private:
  int FFd = -1;
#ifndef _WIN32
  // Sent to by name each time: the manager may have made its socket anew.
  sockaddr_un FAddress{};
  socklen_t FAddressSize = 0;
#endif
  uint64_t FWatchdogUsec = 0;
  int64_t FLastPingMs = INT64_MIN;
};
