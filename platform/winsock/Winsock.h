// A Windows Sockets 1.1 shaped sockets library over POSIX, with the kernel calls
// that load it at run time ("wsock32.dll") and send files through it. On
// Windows the same names stand for the real library and kernel (see the
// _WIN32 branch below); only the loader's test hooks are ours there.
//
// Shape, not a copy: the calls keep their 1.1 names, arguments and results
// (SOCKET values, SOCKET_ERROR with a per-thread last error in the 100xx/110xx
// numbering, count-plus-array socket sets), so the stack binding above can be
// written exactly as it would be against the real library.
//
// Rules of the layer:
// - Constants that POSIX also defines (AF_INET, SOCK_STREAM, IPPROTO_TCP,
//   TCP_NODELAY, SOL_SOCKET, SO_*, MSG_*, FIONBIO, FIONREAD, INADDR_*) keep the
//   host's values and are passed through untranslated; where they differ from the
//   Windows numbering (SOL_SOCKET, SO_*, FIONBIO) callers use the host's names.
//   The structures are the host's own (sockaddr, sockaddr_in, hostent, servent,
//   protoent, timeval); sockaddr_in has the 16-byte layout of the 1.1 interface.
// - Every failure sets the calling thread's last error from one table
//   (WinsockErrorFromErrno, WinsockErrorFromLookup); see Winsock.cpp.
// - No call raises SIGPIPE; every call interrupted by a signal is resumed.
// - select waits with poll, so any descriptor number works.
// - Host lookups use getaddrinfo/getnameinfo for AF_INET and keep their result
//   in per-thread storage, valid until the same thread's next lookup of that kind.
// - Names under the reserved top-level domain "invalid" never exist; they are
//   answered as not found without asking any name server.
// - Descriptors are created close-on-exec, so child processes inherit none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/winsock/WinsockWindows.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

// ---------------------------------------------------------------- values shared with the stack

// A socket: the descriptor number widened to 32 bits unsigned.
using SOCKET = uint32_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
inline constexpr int SOCKET_ERROR = -1;

// shutdown's "how" (the host's SHUT_RD, SHUT_WR and SHUT_RDWR have these values too).
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Error codes, named after the BSD errno each one stands for.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
// Any system error without a counterpart above.
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// ---------------------------------------------------------------- the library

namespace Winsock {

using BOOL = int;
using WORD = uint16_t;
using DWORD = uint32_t;
using HANDLE = void*;
using HMODULE = void*;
using HWND = void*;
using FARPROC = void (*)();

// The most sockets one socket set holds: FD_SETSIZE of the 1.1 interface (the
// host's <sys/select.h> owns the plain name, with another value).
inline constexpr uint32_t WINSOCK_FD_SETSIZE = 64;

struct fd_set {
  uint32_t fd_count;
  SOCKET fd_array[WINSOCK_FD_SETSIZE];
};

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// The version this library implements, low byte major, high byte minor.
inline constexpr WORD WINSOCK_VERSION_1_1 = 0x0101;

// The send flag that says more data follows at once (the host's MSG_MORE).
inline constexpr int SEND_MORE_FLAG = MSG_MORE;
// The option that leaves the choice of the local port to the connect, so a
// bound socket does not hold a port for every destination while it waits out
// TIME_WAIT.
inline constexpr int BIND_PORT_AT_CONNECT_LEVEL = IPPROTO_IP;
inline constexpr int BIND_PORT_AT_CONNECT = IP_BIND_ADDRESS_NO_PORT;

// Translations into the last-error numbering; the one table lives in Winsock.cpp.
int WinsockErrorFromErrno(int Errno);
int WinsockErrorFromLookup(int GaiError, int Errno);

// ---------------------------------------------------------------- kernel calls

inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// The kernel and the sockets library share one per-thread last error.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Files: a HANDLE is the descriptor number; INVALID_HANDLE_VALUE means none.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Opens or creates a file as the disposition says; sharing, security
// attributes and templates have no meaning here and are ignored. Failures set
// the kernel's ERROR_* codes.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// The low 32 bits of the size; the high 32 bits go to *lpFileSizeHigh when given.
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
BOOL CloseHandle(HANDLE hObject);

// The platform identifier that decides whether the fast file sender is set.
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr DWORD Win32Platform = VER_PLATFORM_WIN32_NT;

} // namespace Winsock

#endif // _WIN32

// ---------------------------------------------------------------- the calls

// The 51 calls of the 1.1 interface, the same on both platforms: implemented
// here over POSIX, resolved from the real library on Windows.
namespace Winsock {

// The byte-order calls are declared with parenthesised names: the host's
// <netinet/in.h> may define function-like macros of the same names.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int bind(SOCKET s, const sockaddr* name, int namelen);
int closesocket(SOCKET s);
int connect(SOCKET s, const sockaddr* name, int namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
uint32_t(htonl)(uint32_t hostlong);
uint16_t(htons)(uint16_t hostshort);
uint32_t inet_addr(const char* cp);
char* inet_ntoa(in_addr in);
// The system declares the argument as u_long, which is 32 bits on Windows.
int ioctlsocket(SOCKET s, long cmd, uint32_t* argp);
int listen(SOCKET s, int backlog);
uint32_t(ntohl)(uint32_t netlong);
uint16_t(ntohs)(uint16_t netshort);
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int shutdown(SOCKET s, int how);
SOCKET socket(int af, int type, int protocol);
hostent* gethostbyaddr(const char* addr, int len, int type);
hostent* gethostbyname(const char* name);
protoent* getprotobyname(const char* name);
protoent* getprotobynumber(int proto);
servent* getservbyname(const char* name, const char* proto);
servent* getservbyport(int port, const char* proto);
int gethostname(char* name, int namelen);

// Window-message notifications and blocking hooks need a message loop the
// POSIX layer does not have: there they fail with WSAEOPNOTSUPP (the hook
// removal succeeds, as nothing is ever hooked).
int WSAAsyncSelect(SOCKET s, HWND hWnd, unsigned wMsg, long lEvent);
int WSARecvEx(SOCKET s, char* buf, int len, int* flags);
HANDLE WSAAsyncGetHostByAddr(HWND hWnd, unsigned wMsg, const char* addr, int len, int type,
                             char* buf, int buflen);
HANDLE WSAAsyncGetHostByName(HWND hWnd, unsigned wMsg, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetProtoByNumber(HWND hWnd, unsigned wMsg, int number, char* buf, int buflen);
HANDLE WSAAsyncGetProtoByName(HWND hWnd, unsigned wMsg, const char* name, char* buf, int buflen);
HANDLE WSAAsyncGetServByPort(HWND hWnd, unsigned wMsg, int port, const char* proto, char* buf,
                             int buflen);
HANDLE WSAAsyncGetServByName(HWND hWnd, unsigned wMsg, const char* name, const char* proto,
                             char* buf, int buflen);
int WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);
FARPROC WSASetBlockingHook(FARPROC lpBlockFunc);
int WSAUnhookBlockingHook();
int WSAGetLastError();
void WSASetLastError(int iError);
int WSACancelBlockingCall();
BOOL WSAIsBlocking();
int WSAStartup(WORD wVersionRequired, WSADATA* lpWSAData);
int WSACleanup();
// Exported as "__WSAFDIsSet"; the C++ name avoids a reserved identifier.
int WSAFDIsSet(SOCKET fd, fd_set* set);
BOOL TransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                  DWORD nNumberOfBytesPerSend, void* lpOverlapped, void* lpTransmitBuffers,
                  DWORD dwReserved);
BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer,
              DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
              DWORD* lpdwBytesReceived, void* lpOverlapped);
void GetAcceptExSockaddrs(void* lpOutputBuffer, DWORD dwReceiveDataLength,
                          DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                          sockaddr** LocalSockaddr, int* LocalSockaddrLength,
                          sockaddr** RemoteSockaddr, int* RemoteSockaddrLength);

} // namespace Winsock

// ---------------------------------------------------------------- loading the library

namespace Winsock {

// The library's exports by name, in the order the 1.1 interface lists them.
inline constexpr int WinsockExportCount = 51;
extern const char* const WinsockExportNames[WinsockExportCount];

// Here only "wsock32.dll" exists (the name compared without regard to case;
// ".dll" may be left out); on Windows these load the real file. Every load
// counts; the module stays loaded until as many FreeLibrary calls.
HMODULE LoadLibraryA(const char* lpLibFileName);
HMODULE GetModuleHandleA(const char* lpModuleName);
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// Tests stand in a library of their own under a file name: the given exports
// replace the real ones, and a name with Loadable false cannot be loaded.
// ClearLibraryOverrides brings back the real library.
struct TLibraryExport {
  std::string Name;
  FARPROC Proc;
};
void OverrideLibrary(const std::string& FileName, std::vector<TLibraryExport> Exports,
                     bool Loadable);
void ClearLibraryOverrides();

} // namespace Winsock
