// The Windows side of Winsock.h: the real library's types, constants and
// error codes under the names the stack binding uses, and the 1.1 calls
// declared with the argument types the binding passes (the same machine
// layout as the system's own declarations), so that the entries resolved from
// the real "wsock32.dll" fill the same typed table as on the other platforms.
// Nothing here is defined: the binding only ever calls through the table.
#pragma once

#include "platform/rtl/WindowsHeaders.h"

namespace Winsock {

using ::BOOL;
using ::DWORD;
using ::FARPROC;
using ::HANDLE;
using ::HMODULE;
using ::HWND;
using ::WORD;

inline constexpr uint32_t WINSOCK_FD_SETSIZE = FD_SETSIZE;
static_assert(WINSOCK_FD_SETSIZE == 64, "socket sets hold 64 sockets, as in the 1.1 interface");
using ::fd_set;
using ::WSADATA;

inline constexpr WORD WINSOCK_VERSION_1_1 = 0x0101;

// There is no flag that says more data follows: 0, and the connection holds
// the pieces of a message back itself.
inline constexpr int SEND_MORE_FLAG = 0;
// What stands for Linux's IP_BIND_ADDRESS_NO_PORT: a bound socket's port may
// serve outgoing connections to other destinations too (SO_REUSE_UNICASTPORT,
// Windows 10 1703 and later; older systems refuse it, which is harmless).
inline constexpr int BIND_PORT_AT_CONNECT_LEVEL = SOL_SOCKET;
inline constexpr int BIND_PORT_AT_CONNECT = 0x3007;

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
// The system declares the argument as u_long, which is 32 bits here.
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

// Every Windows this builds for is of the NT line, which sends files itself.
inline constexpr DWORD Win32Platform = VER_PLATFORM_WIN32_NT;

} // namespace Winsock
