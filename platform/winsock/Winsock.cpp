/*
 * Implements the Winsock 1.1 calls on POSIX sockets, with a SOCKET holding a plain descriptor
 * number. A typical call checks its arguments, runs the system call, and on failure translates
 * errno into the calling thread's last error. Waiting in select is done with poll, and look-ups
 * return pointers into per-thread storage that a later look-up overwrites. A few file calls exist
 * beside them and share the same last error, so that TransmitFile can send from a handle opened
 * here. The functions at the end offer all this to Loader.cpp as a library with named exports.
 */
#include "platform/winsock/Winsock.h"

// The layer over POSIX; on Windows the real library stands in its place.
#ifndef _WIN32

#include "platform/winsock/LibrarySystem.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Winsock {

// ---------------------------------------------------------------- errors

namespace {

// One variable serves both WSAGetLastError and GetLastError, so a file call can replace a socket
// error and the other way round. Socket calls that succeed leave the old value in place; it means
// something only right after a failure.
thread_local int LastError = 0;

struct TErrnoCode {
  int Errno;
  int Code;
};

// The one table from errno to the 100xx numbering. Each row pairs an errno
// with the code of the same BSD name, except the rows marked "no counterpart",
// where the 1.1 numbering has no such name and we report the closest meaning:
//   EAGAIN   -> WSAEWOULDBLOCK  (the same value as EWOULDBLOCK on Linux)
//   ENOTSUP  -> WSAEOPNOTSUPP   (the same value as EOPNOTSUPP on Linux)
//   EPIPE    -> WSAESHUTDOWN    sending after the connection's sending side is gone;
//                               the 1.1 library reports exactly that case so
//   ENOMEM   -> WSAENOBUFS      the kernel is short of memory for the socket
//   ENFILE   -> WSAEMFILE       the system-wide table is full rather than ours
//   EPERM    -> WSAEACCES       refused by policy (a firewall rule, a privileged port)
// Every other errno (EIO, ENOENT, EOVERFLOW, ...) has no counterpart and is
// reported as WSASYSCALLFAILURE (10107), whose message carries no text. For
// connect, EINPROGRESS becomes WSAEWOULDBLOCK: that is how the 1.1 interface
// answers a connect on a non-blocking socket.
constexpr TErrnoCode ErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES}, // no counterpart
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE}, // no counterpart
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK}, // no counterpart
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {ENOTSUP, WSAEOPNOTSUPP}, // no counterpart
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS}, // no counterpart
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN}, // no counterpart
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

void SetError(int Code) {
  LastError = Code;
}

// Returns SOCKET_ERROR so that a wrapper can record the code and leave in one statement. Functions
// with another failure value call it for its effect and return their own.
int FailWith(int Code) {
  LastError = Code;
  return SOCKET_ERROR;
}

// Call this directly after the failed system call, before anything else can change errno.
int FailErrno() {
  return FailWith(WinsockErrorFromErrno(errno));
}

// A SOCKET beyond the descriptor range (INVALID_SOCKET among them) names no socket.
bool ToFd(SOCKET s, int& fd) {
  // The range is checked before the cast, while the value is still whole. On failure the error is
  // already set and fd is left unwritten, so callers return at once.
  if (s > static_cast<SOCKET>(INT_MAX)) {
    SetError(WSAENOTSOCK);
    return false;
  }
  fd = static_cast<int>(s);
  return true;
}

// Guards the in-out length arguments. A negative length must not reach the cast to socklen_t,
// which is unsigned: -1 would become 4294967295 and promise the kernel a huge buffer.
bool ValidLength(const int* len) {
  return len != nullptr && *len >= 0;
}

} // namespace

int WinsockErrorFromErrno(int Errno) {
  // The first matching row wins, so rows whose errno values coincide, such as EWOULDBLOCK and
  // EAGAIN on Linux, do no harm. Zero is in no row and would come out as WSASYSCALLFAILURE, which
  // is why callers holding a pending error test it for zero first.
  for (const TErrnoCode& Row : ErrnoTable) {
    if (Row.Errno == Errno) {
      return Row.Code;
    }
  }
  return WSASYSCALLFAILURE;
}

// Translates a getaddrinfo or getnameinfo result. Errno matters only for EAI_SYSTEM, where the
// resolver leaves the real cause there; callers must therefore read errno straight after the
// look-up. The two guarded cases are extensions that not every system header defines.
int WinsockErrorFromLookup(int GaiError, int Errno) {
  switch (GaiError) {
  case EAI_NONAME: return WSAHOST_NOT_FOUND;
  case EAI_AGAIN: return WSATRY_AGAIN;
  case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
  case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
  case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
  case EAI_MEMORY: return WSAENOBUFS;
  case EAI_OVERFLOW: return WSAEFAULT;
  case EAI_SYSTEM: return WinsockErrorFromErrno(Errno);
  default: return WSAEINVAL; // the request itself was malformed (flags, family, service)
  }
}

int WSAGetLastError() {
  return LastError;
}
void WSASetLastError(int iError) {
  LastError = iError;
}
DWORD GetLastError() {
  return static_cast<DWORD>(LastError);
}
void SetLastError(DWORD dwErrCode) {
  LastError = static_cast<int>(dwErrCode);
}

// ---------------------------------------------------------------- start-up

namespace {
// Start-ups not yet matched by a clean-up. Only WSACleanup and WSACancelBlockingCall consult it;
// the socket calls work whatever its value.
std::atomic<int> StartupCount{0};
} // namespace

int WSAStartup(WORD wVersionRequired, WSADATA* lpWSAData) {
  // Start-up reports its failure as the result; the last error is not touched.
  if (lpWSAData == nullptr) {
    return WSAEFAULT;
  }
  // The major version is in the low byte and the minor in the high one: 0x0101 is 1.1, and 0x0002
  // is 2.0.
  const int Major = wVersionRequired & 0xFF;
  const int Minor = wVersionRequired >> 8;
  if (Major < 1) {
    return WSAVERNOTSUPPORTED;
  }
  std::memset(lpWSAData, 0, sizeof(*lpWSAData));
  lpWSAData->wHighVersion = WINSOCK_VERSION_1_1;
  // A request for 1.0 or 1.1 is echoed; anything higher is answered with 1.1 and left for the
  // caller to accept or not. So 0x0001 returns 0x0001, while 0x0202 returns 1.1.
  lpWSAData->wVersion = (Major == 1 && Minor <= 1) ? wVersionRequired : WINSOCK_VERSION_1_1;
  std::snprintf(lpWSAData->szDescription, sizeof(lpWSAData->szDescription),
                "Windows Sockets 1.1 over POSIX sockets");
  std::snprintf(lpWSAData->szSystemStatus, sizeof(lpWSAData->szSystemStatus), "Running");
  rlimit Files{};
  // The descriptor limit is the limit on sockets too. It is capped at 0xFFFF because the field is
  // an unsigned short: a limit of 1024 is reported as it is, an unlimited one as 65535.
  const rlim_t MaxSockets =
      (::getrlimit(RLIMIT_NOFILE, &Files) == 0) ? std::min<rlim_t>(Files.rlim_cur, 0xFFFF) : 0xFFFF;
  lpWSAData->iMaxSockets = static_cast<unsigned short>(MaxSockets);
  lpWSAData->iMaxUdpDg = 65507; // the largest IPv4 UDP payload
  lpWSAData->lpVendorInfo = nullptr;
  // Counted only after every check has passed, so a failed start-up needs no WSACleanup.
  StartupCount.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int Count = StartupCount.load();
  // Lowers the count without letting it fall below zero when threads clean up at once. A failed
  // exchange reloads Count and the loop tests it again; after a successful one Count still holds
  // the old value. From 2 the counter goes to 1 and the call returns 0; from 0 nothing changes and
  // WSANOTINITIALISED is reported.
  while (Count > 0 && !StartupCount.compare_exchange_weak(Count, Count - 1)) {
  }
  return Count > 0 ? 0 : FailWith(WSANOTINITIALISED);
}

// Nothing ever blocks through a hook here, so there is never a call to cancel.
int WSACancelBlockingCall() {
  return FailWith(StartupCount.load() > 0 ? WSAEINVAL : WSANOTINITIALISED);
}

BOOL WSAIsBlocking() {
  return 0;
}

FARPROC WSASetBlockingHook(FARPROC) {
  SetError(WSAEOPNOTSUPP);
  return nullptr;
}

int WSAUnhookBlockingHook() {
  return 0;
}

// ---------------------------------------------------------------- byte order and addresses

uint32_t(htonl)(uint32_t hostlong) {
  // The parentheses around the name keep a function-like macro of that name from expanding, so the
  // system's own function is called.
  return (::htonl)(hostlong);
}
uint16_t(htons)(uint16_t hostshort) {
  // On a little-endian machine port 80, 0x0050, becomes 0x5000; on a big-endian one it is
  // unchanged.
  return (::htons)(hostshort);
}
uint32_t(ntohl)(uint32_t netlong) {
  return (::ntohl)(netlong);
}
uint16_t(ntohs)(uint16_t netshort) {
  return (::ntohs)(netshort);
}

uint32_t inet_addr(const char* cp) {
  in_addr Address{};
  if (cp == nullptr || ::inet_aton(cp, &Address) == 0) {
    return INADDR_NONE;
  }
  return Address.s_addr;
}

char* inet_ntoa(in_addr in) {
  thread_local char Text[INET_ADDRSTRLEN];
  // The address is in network order, so its bytes in memory are already in the order they are
  // written; no swap is needed on any machine.
  const auto* Bytes = reinterpret_cast<const unsigned char*>(&in.s_addr);
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
  return Text;
}

// ---------------------------------------------------------------- sockets

SOCKET socket(int af, int type, int protocol) {
  // Close-on-exec keeps the descriptor out of programs this process starts, which would otherwise
  // hold the connection open after closesocket here.
  const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (name == nullptr || namelen < 0) {
    return FailWith(WSAEFAULT);
  }
  return ::bind(fd, name, static_cast<socklen_t>(namelen)) == 0 ? 0 : FailErrno();
}

// Success, failure and a non-blocking start are answered straight from the system call. Only an
// interrupted connect needs the longer path below, which waits and then asks the socket how it
// ended.
int connect(SOCKET s, const sockaddr* name, int namelen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (name == nullptr || namelen < 0) {
    return FailWith(WSAEFAULT);
  }
  if (::connect(fd, name, static_cast<socklen_t>(namelen)) == 0) {
    return 0;
  }
  if (errno == EINPROGRESS) {
    return FailWith(WSAEWOULDBLOCK);
  }
  if (errno != EINTR) {
    return FailErrno();
  }
  // An interrupted connect goes on in the background; calling connect again
  // would report EALREADY, so wait for it to finish and take its outcome.
  pollfd Wait{fd, POLLOUT, 0};
  // There is no time limit here; the kernel's own connect time-out ends the wait. A further signal
  // only restarts it.
  while (::poll(&Wait, 1, -1) < 0) {
    if (errno != EINTR) {
      return FailErrno();
    }
  }
  // poll wakes for success and failure alike, so the outcome has to be read from SO_ERROR: zero
  // means connected, while ECONNREFUSED, for instance, is returned as WSAECONNREFUSED.
  int Error = 0;
  socklen_t Size = sizeof(Error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &Error, &Size) != 0) {
    return FailErrno();
  }
  return Error == 0 ? 0 : FailWith(WinsockErrorFromErrno(Error));
}

int listen(SOCKET s, int backlog) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  return ::listen(fd, backlog) == 0 ? 0 : FailErrno();
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  int fd;
  if (!ToFd(s, fd)) {
    return INVALID_SOCKET;
  }
  // A caller that wants the peer's address must offer room for at least a whole sockaddr. This is
  // checked before accepting, so a bad buffer does not cost a connection already taken from the
  // queue.
  if (addr != nullptr && (!ValidLength(addrlen) || *addrlen < int(sizeof(sockaddr)))) {
    FailWith(WSAEFAULT);
    return INVALID_SOCKET;
  }
  socklen_t Size = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
  int Accepted;
  // A signal does not surface as an error; the accept is simply repeated. On a blocking socket
  // this means a signal handler alone cannot end the wait.
  do {
    Accepted = ::accept4(fd, addr, addr != nullptr ? &Size : nullptr, SOCK_CLOEXEC);
  } while (Accepted < 0 && errno == EINTR);
  if (Accepted < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  if (addr != nullptr) {
    *addrlen = static_cast<int>(Size);
  }
  return static_cast<SOCKET>(Accepted);
}

int closesocket(SOCKET s) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  // Linux releases the descriptor even when close is interrupted: never retry.
  if (::close(fd) == 0 || errno == EINTR) {
    return 0;
  }
  return FailErrno();
}

int shutdown(SOCKET s, int how) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  // how is passed to the system unchanged, which relies on the SD_ constants having the values of
  // SHUT_RD, SHUT_WR and SHUT_RDWR.
  if (how < SD_RECEIVE || how > SD_BOTH) {
    return FailWith(WSAEINVAL);
  }
  return ::shutdown(fd, how) == 0 ? 0 : FailErrno();
}

int recv(SOCKET s, char* buf, int len, int flags) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  // A null buffer is accepted only together with a length of zero. The sign is tested first
  // because a negative len would turn into an enormous size_t below.
  if (len < 0 || (buf == nullptr && len > 0)) {
    return FailWith(WSAEFAULT);
  }
  ssize_t Count;
  do {
    Count = ::recv(fd, buf, static_cast<size_t>(len), flags);
  } while (Count < 0 && errno == EINTR);
  // On a stream a result of 0 for a non-zero len means that the peer has closed its sending side;
  // it is not an error.
  return Count < 0 ? FailErrno() : static_cast<int>(Count);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (len < 0 || (buf == nullptr && len > 0) || (from != nullptr && !ValidLength(fromlen))) {
    return FailWith(WSAEFAULT);
  }
  // Size goes in as the room the caller has and comes out as the length of the sender's address.
  // fromlen is read and written only when from is given.
  socklen_t Size = from != nullptr ? static_cast<socklen_t>(*fromlen) : 0;
  ssize_t Count;
  do {
    Count = ::recvfrom(fd, buf, static_cast<size_t>(len), flags, from,
                       from != nullptr ? &Size : nullptr);
  } while (Count < 0 && errno == EINTR);
  if (Count < 0) {
    return FailErrno();
  }
  if (from != nullptr) {
    *fromlen = static_cast<int>(Size);
  }
  return static_cast<int>(Count);
}

int WSARecvEx(SOCKET s, char* buf, int len, int* flags) {
  // flags works both ways: its value on entry goes to recv, and it is cleared afterwards whether
  // or not recv succeeded. A null pointer means no flags.
  const int Count = recv(s, buf, len, flags != nullptr ? *flags : 0);
  if (flags != nullptr) {
    *flags = 0; // a partial message is never reported
  }
  return Count;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (len < 0 || (buf == nullptr && len > 0)) {
    return FailWith(WSAEFAULT);
  }
  ssize_t Count;
  do {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE, reported as WSAESHUTDOWN,
    // where the default SIGPIPE would end the process. The count returned can be less than len,
    // and the caller then sends the rest.
    Count = ::send(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
  } while (Count < 0 && errno == EINTR);
  return Count < 0 ? FailErrno() : static_cast<int>(Count);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (len < 0 || (buf == nullptr && len > 0) || tolen < 0) {
    return FailWith(WSAEFAULT);
  }
  ssize_t Count;
  do {
    // Without an address the length is forced to zero, whatever tolen says, and the call acts as a
    // plain send on a connected socket.
    Count = ::sendto(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                     static_cast<socklen_t>(to != nullptr ? tolen : 0));
  } while (Count < 0 && errno == EINTR);
  return Count < 0 ? FailErrno() : static_cast<int>(Count);
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  // The length is checked before it is read: optlen tells how much room optval has and is later
  // overwritten with the size of the answer.
  if (optval == nullptr || !ValidLength(optlen)) {
    return FailWith(WSAEFAULT);
  }
  socklen_t Size = static_cast<socklen_t>(*optlen);
  if (::getsockopt(fd, level, optname, optval, &Size) != 0) {
    return FailErrno();
  }
  *optlen = static_cast<int>(Size);
  // A pending error is an errno; callers expect it in the same numbering as the last error.
  if (level == SOL_SOCKET && optname == SO_ERROR && Size >= sizeof(int)) {
    // The value goes through a local int because optval is a char pointer and need not be aligned
    // for one.
    int Error;
    std::memcpy(&Error, optval, sizeof(Error));
    // Zero means no pending error and must stay zero; the table would turn it into
    // WSASYSCALLFAILURE.
    if (Error != 0) {
      Error = WinsockErrorFromErrno(Error);
      std::memcpy(optval, &Error, sizeof(Error));
    }
  }
  return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  // A null value is allowed when its length is zero, for options that take an empty value.
  if (optlen < 0 || (optval == nullptr && optlen > 0)) {
    return FailWith(WSAEFAULT);
  }
  return ::setsockopt(fd, level, optname, optval, static_cast<socklen_t>(optlen)) == 0
             ? 0
             : FailErrno();
}

namespace {
using TNameCall = int (*)(int, sockaddr*, socklen_t*);

// The common body of getpeername and getsockname, whose system calls have the same signature. The
// length is replaced only on success, so a failed call leaves the caller's value as it was.
int NameOf(TNameCall Call, SOCKET s, sockaddr* name, int* namelen) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (name == nullptr || !ValidLength(namelen)) {
    return FailWith(WSAEFAULT);
  }
  socklen_t Size = static_cast<socklen_t>(*namelen);
  if (Call(fd, name, &Size) != 0) {
    return FailErrno();
  }
  *namelen = static_cast<int>(Size);
  return 0;
}
} // namespace

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  // The leading :: selects the system's function; the bare name would mean the one being defined
  // here.
  return NameOf(::getpeername, s, name, namelen);
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  return NameOf(::getsockname, s, name, namelen);
}

// Supports two commands: FIONBIO reads *argp as a switch for non-blocking mode, and FIONREAD
// writes the number of waiting bytes there. Any other command fails with WSAEINVAL.
int ioctlsocket(SOCKET s, long cmd, uint32_t* argp) {
  int fd;
  if (!ToFd(s, fd)) {
    return SOCKET_ERROR;
  }
  if (argp == nullptr) {
    return FailWith(WSAEFAULT);
  }
  if (cmd == static_cast<long>(FIONBIO)) {
    // The current flags are read first and only O_NONBLOCK is changed, because F_SETFL replaces
    // the whole set of status flags.
    const int Flags = ::fcntl(fd, F_GETFL);
    if (Flags < 0) {
      return FailErrno();
    }
    const int Wanted = *argp != 0 ? (Flags | O_NONBLOCK) : (Flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, Wanted) == 0 ? 0 : FailErrno();
  }
  if (cmd == static_cast<long>(FIONREAD)) {
    // The kernel writes an int here, so a local one receives it before it is converted for the
    // caller.
    int Pending = 0;
    if (::ioctl(fd, FIONREAD, &Pending) != 0) {
      return FailErrno();
    }
    *argp = static_cast<uint32_t>(Pending);
    return 0;
  }
  return FailWith(WSAEINVAL);
}

// ---------------------------------------------------------------- select

namespace {

// Milliseconds for poll, rounded up so that a wait of a few microseconds still
// waits; -1 for no limit, which is also what a limit of decades amounts to.
long long TimeoutMillis(const timeval* Limit) {
  constexpr long long Decades = 1000000000; // seconds, about 31 years
  if (Limit == nullptr || Limit->tv_sec >= Decades || Limit->tv_usec >= Decades) {
    return -1;
  }
  // Adding 999 before the division rounds up: 2 s and 1500 us give 2000 + 2499 / 1000 = 2002 ms,
  // and a single microsecond gives 1 ms. A zero limit stays 0 and makes select a mere check.
  return static_cast<long long>(Limit->tv_sec) * 1000 + (Limit->tv_usec + 999) / 1000;
}

// Does select's work in three stages: it flattens the sets into one poll array, waits until
// something is ready or the deadline passes, then shrinks each set to its ready sockets. Returns
// the total kept, 0 after a time-out, or SOCKET_ERROR with the last error set.
int PollSets(fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  fd_set* Sets[3] = {readfds, writefds, exceptfds};
  const short Events[3] = {POLLIN, POLLOUT, POLLPRI};
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
    return FailWith(WSAEINVAL);
  }
  // Room for three full sets. The fd_count check below keeps the writes within it and must stay
  // ahead of the copying loop.
  pollfd Polls[3 * WINSOCK_FD_SETSIZE];
  nfds_t PollCount = 0;
  for (int Kind = 0; Kind < 3; ++Kind) {
    if (Sets[Kind] == nullptr) {
      continue;
    }
    if (Sets[Kind]->fd_count > WINSOCK_FD_SETSIZE) {
      return FailWith(WSAEINVAL);
    }
    for (uint32_t I = 0; I < Sets[Kind]->fd_count; ++I) {
      int fd;
      if (!ToFd(Sets[Kind]->fd_array[I], fd)) {
        return SOCKET_ERROR;
      }
      // A socket named in two sets gets two entries, one per kind of event. The order, set by set
      // with null sets skipped, is what the last stage relies on to match results to sockets.
      Polls[PollCount++] = pollfd{fd, Events[Kind], 0};
    }
  }
  // As in the 1.1 interface, select is no sleep: it needs a socket to wait on.
  if (PollCount == 0) {
    return FailWith(WSAEINVAL);
  }

  const long long Millis = TimeoutMillis(timeout);
  // The deadline is fixed once, so waits restarted after signals do not add up to more than the
  // caller asked for. It is not used when there is no limit.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Millis);
  for (;;) {
    int Wait = -1;
    if (Millis >= 0) {
      // Rounded up: a wait cut short by rounding would report a time-out
      // before the time is up.
      const auto Left =
          std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now())
              .count();
      // The lower bound matters because poll takes a negative wait as endless: a deadline already
      // passed must become 0. A wait longer than INT_MAX milliseconds, about 24 days, is done in
      // slices by going round the loop again.
      Wait = static_cast<int>(std::clamp<long long>(Left, 0, INT_MAX));
    }
    for (nfds_t I = 0; I < PollCount; ++I) {
      Polls[I].revents = 0;
    }
    const int Ready = ::poll(Polls, PollCount, Wait);
    if (Ready < 0) {
      if (errno != EINTR) {
        return FailErrno();
      }
      continue;
    }
    for (nfds_t I = 0; I < PollCount; ++I) {
      // A descriptor that is not open fails the whole call, even if other sockets are ready. poll
      // counts such entries in Ready, so this has to be looked at before Ready is trusted.
      if ((Polls[I].revents & POLLNVAL) != 0) {
        return FailWith(WSAENOTSOCK);
      }
    }
    if (Ready > 0) {
      break;
    }
    // poll's own clock may end the wait a little early; only the deadline
    // decides that the time is up.
    if (Millis >= 0 && std::chrono::steady_clock::now() >= Deadline) {
      break;
    }
  }

  // Readable covers data, a pending connection, an orderly close and a reset
  // (the next recv reports it). An error or a hang-up also makes a socket
  // writable (the next send reports it) and exceptional: a caller waiting for
  // either hears of it instead of waiting on. A failed connect is therefore
  // both writable and in the error set; its pending error tells it apart.
  int Total = 0;
  // Next runs through Polls in step with the sets. With {5, 7} to read and {5} to write, entries 0
  // and 1 belong to the first set and entry 2 to the second. If only entries 1 and 2 are ready,
  // the sets become {7} and {5} and the total is 2.
  nfds_t Next = 0;
  for (int Kind = 0; Kind < 3; ++Kind) {
    fd_set* Set = Sets[Kind];
    if (Set == nullptr) {
      continue;
    }
    uint32_t Kept = 0;
    for (uint32_t I = 0; I < Set->fd_count; ++I, ++Next) {
      const short Got = Polls[Next].revents;
      bool IsReady = false;
      switch (Kind) {
      case 0: IsReady = (Got & (POLLIN | POLLHUP | POLLERR)) != 0; break;
      case 1: IsReady = (Got & (POLLOUT | POLLHUP | POLLERR)) != 0; break;
      default: IsReady = (Got & (POLLPRI | POLLHUP | POLLERR)) != 0; break;
      }
      if (IsReady) {
        // Compacts in place. Kept never runs ahead of I, so no socket is overwritten before it has
        // been examined, and the order is preserved.
        Set->fd_array[Kept++] = Set->fd_array[I];
      }
    }
    Set->fd_count = Kept;
    // A socket ready in two sets is counted twice, since the total is the sum of what the sets now
    // hold.
    Total += static_cast<int>(Kept);
  }
  return Total;
}

} // namespace

int select(int /*nfds: ignored, as the 1.1 interface does*/, fd_set* readfds, fd_set* writefds,
           fd_set* exceptfds, const timeval* timeout) {
  // The sets are both input and output, so a caller that waits in a loop must fill them again
  // before each call.
  const int Result = PollSets(readfds, writefds, exceptfds, timeout);
  if (Result == SOCKET_ERROR) {
    // A failed wait has no ready sockets.
    for (fd_set* Set : {readfds, writefds, exceptfds}) {
      if (Set != nullptr) {
        Set->fd_count = 0;
      }
    }
  }
  return Result;
}

int WSAFDIsSet(SOCKET fd, fd_set* set) {
  if (set == nullptr) {
    return 0;
  }
  // The count is limited to the array's size, so a damaged fd_count cannot lead the search past
  // its end.
  const uint32_t Count = std::min(set->fd_count, WINSOCK_FD_SETSIZE);
  return std::find(set->fd_array, set->fd_array + Count, fd) != set->fd_array + Count ? 1 : 0;
}

// ---------------------------------------------------------------- lookups

namespace {

// What gethostbyname and gethostbyaddr hand out, one per thread.
struct THostStorage {
  hostent Entry{};
  std::string Name;
  std::vector<in_addr> Addresses;
  std::vector<char*> AddressList;
  char* NoAliases[1] = {nullptr};

  // Rebuilds the pointers in Entry from Name and Addresses. Call it last: changing either
  // afterwards may move its storage and leave Entry pointing at the old place. The result belongs
  // to the thread's storage, must not be freed, and is overwritten by that thread's next host
  // look-up.
  hostent* Publish() {
    AddressList.clear();
    for (in_addr& Address : Addresses) {
      AddressList.push_back(reinterpret_cast<char*>(&Address));
    }
    AddressList.push_back(nullptr);
    Entry.h_name = Name.data();
    Entry.h_aliases = NoAliases;
    Entry.h_addrtype = AF_INET;
    Entry.h_length = sizeof(in_addr);
    Entry.h_addr_list = AddressList.data();
    return &Entry;
  }
};

thread_local THostStorage HostStorage;

// "invalid" and the names under it never exist (RFC 6761, section 6.4); the
// answer needs no name server.
bool IsReservedInvalidName(std::string Name) {
  // One trailing dot only marks a fully qualified name, so "host.invalid." is treated like
  // "host.invalid".
  if (!Name.empty() && Name.back() == '.') {
    Name.pop_back();
  }
  std::transform(Name.begin(), Name.end(), Name.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  constexpr std::string_view Suffix = ".invalid";
  // The suffix includes its dot, so "notinvalid" does not match. The size test comes first because
  // it keeps the subtraction from wrapping round on names shorter than the suffix.
  return Name == "invalid" ||
         (Name.size() > Suffix.size() &&
          Name.compare(Name.size() - Suffix.size(), Suffix.size(), Suffix) == 0);
}

// Runs one of the reentrant database calls with a buffer that grows until the
// entry fits; the entry and its texts live in per-thread storage.
template <class TEntry, class TCall>
TEntry* Lookup(TEntry& Entry, std::vector<char>& Buffer, TCall Call) {
  // The buffer keeps its grown size for later look-ups on the thread, so the growing is seldom
  // repeated.
  if (Buffer.empty()) {
    Buffer.resize(1024);
  }
  for (;;) {
    TEntry* Found = nullptr;
    const int Error = Call(&Entry, Buffer.data(), Buffer.size(), &Found);
    // ERANGE means the entry did not fit: 1024 bytes become 2048, then 4096, up to 1 MiB. At that
    // size the loop gives up and the look-up counts as not found. The call receives the buffer's
    // address anew each time, as resizing may move it.
    if (Error == ERANGE && Buffer.size() < (1u << 20)) {
      Buffer.resize(Buffer.size() * 2);
      continue;
    }
    if (Found == nullptr) {
      SetError(WSANO_DATA);
    }
    return Found;
  }
}

// Look-ups by name and by port share one entry, so each replaces the other's result on the same
// thread. Services and protocols are stored apart, and a servent therefore survives a protocol
// look-up.
thread_local servent ServiceEntry;
thread_local std::vector<char> ServiceBuffer;
thread_local protoent ProtocolEntry;
thread_local std::vector<char> ProtocolBuffer;

} // namespace

hostent* gethostbyname(const char* name) {
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  if (IsReservedInvalidName(name)) {
    SetError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once for every type it
  // knows.
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_CANONNAME;
  addrinfo* Found = nullptr;
  const int Result = ::getaddrinfo(name, nullptr, &Hints, &Found);
  if (Result != 0) {
    SetError(WinsockErrorFromLookup(Result, errno));
    return nullptr;
  }
  THostStorage& Storage = HostStorage;
  // The canonical name comes with the first result only. Without one, the name asked for is used.
  Storage.Name = (Found->ai_canonname != nullptr) ? Found->ai_canonname : name;
  Storage.Addresses.clear();
  for (const addrinfo* Item = Found; Item != nullptr; Item = Item->ai_next) {
    if (Item->ai_family != AF_INET || Item->ai_addr == nullptr) {
      continue;
    }
    const in_addr Address = reinterpret_cast<const sockaddr_in*>(Item->ai_addr)->sin_addr;
    // Repeated addresses are dropped while the resolver's order is kept, so the first address
    // stays the preferred one.
    const bool Seen = std::any_of(Storage.Addresses.begin(), Storage.Addresses.end(),
                                  [&](const in_addr& A) { return A.s_addr == Address.s_addr; });
    if (!Seen) {
      Storage.Addresses.push_back(Address);
    }
  }
  ::freeaddrinfo(Found);
  return Storage.Publish();
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
  // The length must be exactly that of an IPv4 address, 4 bytes. It is tested before the family,
  // so a 16-byte address is answered with WSAEFAULT, not WSAEAFNOSUPPORT.
  if (addr == nullptr || len != static_cast<int>(sizeof(in_addr))) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  if (type != AF_INET) {
    SetError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  // Copied byte by byte because addr is a char pointer and may not be aligned for an in_addr.
  std::memcpy(&Address.sin_addr, addr, sizeof(in_addr));
  char Name[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would succeed and
  // return the address as digits.
  const int Result = ::getnameinfo(reinterpret_cast<const sockaddr*>(&Address), sizeof(Address),
                                   Name, sizeof(Name), nullptr, 0, NI_NAMEREQD);
  if (Result != 0) {
    SetError(WinsockErrorFromLookup(Result, errno));
    return nullptr;
  }
  THostStorage& Storage = HostStorage;
  Storage.Name = Name;
  Storage.Addresses.assign(1, Address.sin_addr);
  return Storage.Publish();
}

servent* getservbyname(const char* name, const char* proto) {
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  return Lookup(ServiceEntry, ServiceBuffer, [&](servent* E, char* B, size_t N, servent** R) {
    return ::getservbyname_r(name, proto, E, B, N, R);
  });
}

servent* getservbyport(int port, const char* proto) {
  // port is in network byte order, as the system call expects, so a caller looks up port 80 with
  // htons(80).
  return Lookup(ServiceEntry, ServiceBuffer, [&](servent* E, char* B, size_t N, servent** R) {
    return ::getservbyport_r(port, proto, E, B, N, R);
  });
}

protoent* getprotobyname(const char* name) {
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  return Lookup(ProtocolEntry, ProtocolBuffer, [&](protoent* E, char* B, size_t N, protoent** R) {
    return ::getprotobyname_r(name, E, B, N, R);
  });
}

protoent* getprotobynumber(int proto) {
  return Lookup(ProtocolEntry, ProtocolBuffer, [&](protoent* E, char* B, size_t N, protoent** R) {
    return ::getprotobynumber_r(proto, E, B, N, R);
  });
}

int gethostname(char* name, int namelen) {
  if (name == nullptr || namelen <= 0) {
    return FailWith(WSAEFAULT);
  }
  char Own[HOST_NAME_MAX + 1] = {};
  if (::gethostname(Own, sizeof(Own) - 1) != 0) {
    return FailErrno();
  }
  const size_t Length = std::strlen(Own);
  // The terminating zero has to fit as well: "host" needs a namelen of 5. A shorter buffer is
  // refused and left untouched, so no cut-off name is ever handed out.
  if (Length + 1 > static_cast<size_t>(namelen)) {
    return FailWith(WSAEFAULT);
  }
  std::memcpy(name, Own, Length + 1);
  return 0;
}

// ---------------------------------------------------------------- message-window calls

int WSAAsyncSelect(SOCKET, HWND, unsigned, long) {
  return FailWith(WSAEOPNOTSUPP);
}

namespace {
// Refuses every asynchronous look-up in the same way: the null handle tells the caller that no
// task was started and no message will come.
HANDLE NoAsyncTask() {
  SetError(WSAEOPNOTSUPP);
  return nullptr;
}
} // namespace

HANDLE WSAAsyncGetHostByAddr(HWND, unsigned, const char*, int, int, char*, int) {
  return NoAsyncTask();
}
HANDLE WSAAsyncGetHostByName(HWND, unsigned, const char*, char*, int) {
  return NoAsyncTask();
}
HANDLE WSAAsyncGetProtoByNumber(HWND, unsigned, int, char*, int) {
  return NoAsyncTask();
}
HANDLE WSAAsyncGetProtoByName(HWND, unsigned, const char*, char*, int) {
  return NoAsyncTask();
}
HANDLE WSAAsyncGetServByPort(HWND, unsigned, int, const char*, char*, int) {
  return NoAsyncTask();
}
HANDLE WSAAsyncGetServByName(HWND, unsigned, const char*, const char*, char*, int) {
  return NoAsyncTask();
}
int WSACancelAsyncRequest(HANDLE) {
  // No request handle is ever issued here, so whatever value arrives cannot name a running
  // request.
  return FailWith(WSAEINVAL);
}

BOOL AcceptEx(SOCKET, SOCKET, void*, DWORD, DWORD, DWORD, DWORD*, void*) {
  SetError(WSAEOPNOTSUPP);
  return 0;
}

void GetAcceptExSockaddrs(void*, DWORD, DWORD, DWORD, sockaddr** LocalSockaddr,
                          int* LocalSockaddrLength, sockaddr** RemoteSockaddr,
                          int* RemoteSockaddrLength) {
  // This call has no result to report failure with, so the addresses are set to null and the
  // lengths to zero, leaving the caller no uninitialised values. Each output may itself be null.
  for (sockaddr** Address : {LocalSockaddr, RemoteSockaddr}) {
    if (Address != nullptr) {
      *Address = nullptr;
    }
  }
  for (int* Length : {LocalSockaddrLength, RemoteSockaddrLength}) {
    if (Length != nullptr) {
      *Length = 0;
    }
  }
}

// ---------------------------------------------------------------- files

namespace {

bool ToFileFd(HANDLE h, int& fd) {
  // A file handle is the descriptor number stored in a pointer: descriptor 5 is the handle with
  // the value 5. CreateFileA makes the opposite conversion, and the two must stay in step.
  const intptr_t Value = reinterpret_cast<intptr_t>(h);
  if (h == INVALID_HANDLE_VALUE || Value < 0 || Value > INT_MAX) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  fd = static_cast<int>(Value);
  return true;
}

DWORD FileErrorFromErrno(int Errno) {
  // Anything not listed, running out of descriptors included, becomes ERROR_INVALID_PARAMETER.
  // Opening a directory for writing gives EISDIR and is reported as access denied.
  switch (Errno) {
  case ENOENT: return ERROR_FILE_NOT_FOUND;
  case ENOTDIR: return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EISDIR:
  case EROFS: return ERROR_ACCESS_DENIED;
  case EEXIST: return ERROR_FILE_EXISTS;
  default: return ERROR_INVALID_PARAMETER;
  }
}

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back while it runs and a
// SIGPIPE it raised is taken back before the mask is restored.
class TSigPipeGuard {
public:
  TSigPipeGuard() {
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    sigset_t Pending;
    // Looked up before the signal is blocked, to tell a SIGPIPE that was already waiting from one
    // raised during the guarded calls. Only the latter may be removed.
    sigpending(&Pending);
    WasPending = sigismember(&Pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &Pipe, &Saved);
  }
  // Restores the thread's former mask. A SIGPIPE still pending would be delivered at this point,
  // so DropRaisedSignal has to run before the guard goes out of scope.
  ~TSigPipeGuard() { pthread_sigmask(SIG_SETMASK, &Saved, nullptr); }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

  void DropRaisedSignal() {
    if (WasPending) {
      return;
    }
    // A zero time-out takes the signal if it is there and returns at once if it is not, so this
    // cannot hang. Only an interruption by another signal repeats it.
    const timespec NoWait{0, 0};
    while (sigtimedwait(&Pipe, nullptr, &NoWait) < 0 && errno == EINTR) {
    }
  }

private:
  sigset_t Pipe;
  sigset_t Saved;
  bool WasPending = false;
};

} // namespace

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD, void*,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool Reads = (dwDesiredAccess & GENERIC_READ) != 0;
  const bool Writes = (dwDesiredAccess & GENERIC_WRITE) != 0;
  // With neither access bit set the file is opened for reading. The share mode, security and
  // template arguments are ignored.
  int Flags = O_CLOEXEC | (Reads && Writes ? O_RDWR : Writes ? O_WRONLY : O_RDONLY);
  switch (dwCreationDisposition) {
  // O_EXCL makes the existence test and the creation one step, so an existing file gives
  // ERROR_FILE_EXISTS and is not opened.
  case CREATE_NEW: Flags |= O_CREAT | O_EXCL; break;
  case CREATE_ALWAYS: Flags |= O_CREAT | O_TRUNC; break;
  case OPEN_EXISTING: break;
  case OPEN_ALWAYS: Flags |= O_CREAT; break;
  case TRUNCATE_EXISTING: Flags |= O_TRUNC; break;
  default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    // The mode 0666 applies only when a file is created, and the process's umask is taken off it.
    fd = ::open(lpFileName, Flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(FileErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // This is only advice to the kernel about read-ahead. Its result is ignored, because the file is
  // usable without it.
  if ((dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  int fd;
  struct stat Info {};
  if (!ToFileFd(hFile, fd)) {
    return INVALID_FILE_SIZE;
  }
  if (::fstat(fd, &Info) != 0) {
    SetLastError(FileErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  // The 64-bit size is returned in two halves. A file of 5 GiB, 5368709120 bytes, gives 1 in the
  // high half and 1073741824 as the result.
  const auto Size = static_cast<uint64_t>(Info.st_size);
  if (lpFileSizeHigh != nullptr) {
    *lpFileSizeHigh = static_cast<DWORD>(Size >> 32);
  }
  return static_cast<DWORD>(Size);
}

BOOL CloseHandle(HANDLE hObject) {
  int fd;
  if (!ToFileFd(hObject, fd)) {
    return 0;
  }
  // As in closesocket, an interrupted close has already released the descriptor and counts as
  // done; closing again could hit a descriptor another thread has just opened.
  return (::close(fd) == 0 || errno == EINTR) ? 1 : 0;
}

BOOL TransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                  DWORD /*nNumberOfBytesPerSend: the kernel picks its own*/, void* lpOverlapped,
                  void* lpTransmitBuffers, DWORD) {
  int Socket;
  int File;
  if (!ToFd(hSocket, Socket)) {
    return 0;
  }
  if (!ToFileFd(hFile, File)) {
    // Replaces the ERROR_INVALID_HANDLE that ToFileFd has just stored in the shared last error, so
    // that the caller reads a socket code.
    SetError(WSAEINVAL);
    return 0;
  }
  if (lpOverlapped != nullptr || lpTransmitBuffers != nullptr) {
    SetError(WSAEOPNOTSUPP);
    return 0;
  }
  // Zero bytes to write means the rest of the file from its current position.
  uint64_t Left = nNumberOfBytesToWrite;
  if (Left == 0) {
    struct stat Info {};
    const off_t Position = ::lseek(File, 0, SEEK_CUR);
    if (::fstat(File, &Info) != 0 || Position < 0) {
      SetError(WinsockErrorFromErrno(errno));
      return 0;
    }
    // With 10000 bytes in the file and the position at 4000, 6000 are left. A position at or
    // beyond the end leaves 0, and the call succeeds without sending.
    Left = Info.st_size > Position ? static_cast<uint64_t>(Info.st_size - Position) : 0;
  }
  // Created after the argument checks and alive until the function returns, so it covers every
  // sendfile call below and restores the mask on each way out.
  TSigPipeGuard Guard;
  while (Left > 0) {
    // Left can exceed what one call may be asked for, so larger amounts go out over several
    // rounds.
    const size_t Chunk = static_cast<size_t>(std::min<uint64_t>(Left, 0x7FFFF000));
    // With a null offset sendfile reads from the file's own position and advances it. A later call
    // on the same handle therefore goes on where this one stopped.
    const ssize_t Sent = ::sendfile(Socket, File, nullptr, Chunk);
    if (Sent > 0) {
      Left -= static_cast<uint64_t>(Sent);
      continue;
    }
    if (Sent == 0) {
      break; // the file ended early (it shrank while being sent)
    }
    if (errno == EINTR) {
      continue;
    }
    // The socket is non-blocking and its buffer is full. Waiting until it is writable makes this
    // call block until the data has gone, whatever the socket's mode.
    if (errno == EAGAIN) {
      pollfd Wait{Socket, POLLOUT, 0};
      if (::poll(&Wait, 1, -1) >= 0 || errno == EINTR) {
        continue;
      }
    }
    // Saved first, because taking back the signal makes a system call of its own that can change
    // errno.
    const int Error = errno;
    if (Error == EPIPE) {
      Guard.DropRaisedSignal();
    }
    SetError(WinsockErrorFromErrno(Error));
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- the library file

namespace {

// Gives functions of different signatures one type to share a table. A caller has to cast the
// pointer back to the function's real type before calling it.
template <class F> FARPROC Proc(F Function) {
  return reinterpret_cast<FARPROC>(Function);
}

// The exports of the built-in library, index for index with WinsockExportNames.
const FARPROC BuiltInExports[WinsockExportCount] = {
    Proc(&accept),
    Proc(&bind),
    Proc(&closesocket),
    Proc(&connect),
    Proc(&getpeername),
    Proc(&getsockname),
    Proc(&getsockopt),
    Proc(&(htonl)),
    Proc(&(htons)),
    Proc(&inet_addr),
    Proc(&inet_ntoa),
    Proc(&ioctlsocket),
    Proc(&listen),
    Proc(&(ntohl)),
    Proc(&(ntohs)),
    Proc(&recv),
    Proc(&recvfrom),
    Proc(&select),
    Proc(&send),
    Proc(&sendto),
    Proc(&setsockopt),
    Proc(&shutdown),
    Proc(&socket),
    Proc(&gethostbyaddr),
    Proc(&gethostbyname),
    Proc(&getprotobyname),
    Proc(&getprotobynumber),
    Proc(&getservbyname),
    Proc(&getservbyport),
    Proc(&gethostname),
    Proc(&WSAAsyncSelect),
    Proc(&WSARecvEx),
    Proc(&WSAAsyncGetHostByAddr),
    Proc(&WSAAsyncGetHostByName),
    Proc(&WSAAsyncGetProtoByNumber),
    Proc(&WSAAsyncGetProtoByName),
    Proc(&WSAAsyncGetServByPort),
    Proc(&WSAAsyncGetServByName),
    Proc(&WSACancelAsyncRequest),
    Proc(&WSASetBlockingHook),
    Proc(&WSAUnhookBlockingHook),
    Proc(&WSAGetLastError),
    Proc(&WSASetLastError),
    Proc(&WSACancelBlockingCall),
    Proc(&WSAIsBlocking),
    Proc(&WSAStartup),
    Proc(&WSACleanup),
    Proc(&WSAFDIsSet),
    Proc(&TransmitFile),
    Proc(&AcceptEx),
    Proc(&GetAcceptExSockaddrs),
};

} // namespace

// The layer is the only library there is, and it is always there.
void* OpenSystemLibrary(const std::string& NormalName) {
  // Only the address is used, as a token that is never null; LoadLibraryA takes null for failure.
  // The value is not read.
  static int BuiltIn;
  // An exact comparison is enough because the loader passes names already in lower case and with
  // their extension.
  if (NormalName != "wsock32.dll") {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &BuiltIn;
}

// The library argument is ignored, as there is one table only. Names are matched with regard to
// case, and a miss returns null without setting an error; GetProcAddress does that.
FARPROC SystemLibraryProc(void*, const char* Name) {
  for (int I = 0; I < WinsockExportCount; ++I) {
    if (std::strcmp(WinsockExportNames[I], Name) == 0) {
      return BuiltInExports[I];
    }
  }
  return nullptr;
}

// Nothing to release: the token from OpenSystemLibrary is static, so the library can be opened
// again after any number of closes.
void CloseSystemLibrary(void*) {}

} // namespace Winsock

#endif // _WIN32
