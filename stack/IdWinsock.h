// Binding to the sockets library file, loaded at run time: the module handle
// and one typed entry per exported function, found by name.
//
// Entries are called as SocketEntryPoints.recv(...). The four byte-order
// entries must be called with the member in parentheses,
// (SocketEntryPoints.htons)(x), because the host's <netinet/in.h> may define
// function-like macros of those names.
#pragma once

#include "platform/winsock/Winsock.h"

inline constexpr const char* SocketLibraryFileName = "wsock32.dll";

// The library's functions in the order they are resolved; an entry the
// library lacks stays nullptr.
struct TSocketEntryPoints {
  decltype(&Winsock::accept) accept = nullptr;
  decltype(&Winsock::bind) bind = nullptr;
  decltype(&Winsock::closesocket) closesocket = nullptr;
  decltype(&Winsock::connect) connect = nullptr;
  decltype(&Winsock::getpeername) getpeername = nullptr;
  decltype(&Winsock::getsockname) getsockname = nullptr;
  decltype(&Winsock::getsockopt) getsockopt = nullptr;
  decltype(&(Winsock::htonl)) htonl = nullptr;
  decltype(&(Winsock::htons)) htons = nullptr;
  decltype(&Winsock::inet_addr) inet_addr = nullptr;
  decltype(&Winsock::inet_ntoa) inet_ntoa = nullptr;
  decltype(&Winsock::ioctlsocket) ioctlsocket = nullptr;
  decltype(&Winsock::listen) listen = nullptr;
  decltype(&(Winsock::ntohl)) ntohl = nullptr;
  decltype(&(Winsock::ntohs)) ntohs = nullptr;
  decltype(&Winsock::recv) recv = nullptr;
  decltype(&Winsock::recvfrom) recvfrom = nullptr;
  decltype(&Winsock::select) select = nullptr;
  decltype(&Winsock::send) send = nullptr;
  decltype(&Winsock::sendto) sendto = nullptr;
  decltype(&Winsock::setsockopt) setsockopt = nullptr;
  decltype(&Winsock::shutdown) shutdown = nullptr;
  decltype(&Winsock::socket) socket = nullptr;
  decltype(&Winsock::gethostbyaddr) gethostbyaddr = nullptr;
  decltype(&Winsock::gethostbyname) gethostbyname = nullptr;
  decltype(&Winsock::getprotobyname) getprotobyname = nullptr;
  decltype(&Winsock::getprotobynumber) getprotobynumber = nullptr;
  decltype(&Winsock::getservbyname) getservbyname = nullptr;
  decltype(&Winsock::getservbyport) getservbyport = nullptr;
  decltype(&Winsock::gethostname) gethostname = nullptr;
  decltype(&Winsock::WSAAsyncSelect) WSAAsyncSelect = nullptr;
  decltype(&Winsock::WSARecvEx) WSARecvEx = nullptr;
  decltype(&Winsock::WSAAsyncGetHostByAddr) WSAAsyncGetHostByAddr = nullptr;
  decltype(&Winsock::WSAAsyncGetHostByName) WSAAsyncGetHostByName = nullptr;
  decltype(&Winsock::WSAAsyncGetProtoByNumber) WSAAsyncGetProtoByNumber = nullptr;
  decltype(&Winsock::WSAAsyncGetProtoByName) WSAAsyncGetProtoByName = nullptr;
  decltype(&Winsock::WSAAsyncGetServByPort) WSAAsyncGetServByPort = nullptr;
  decltype(&Winsock::WSAAsyncGetServByName) WSAAsyncGetServByName = nullptr;
  decltype(&Winsock::WSACancelAsyncRequest) WSACancelAsyncRequest = nullptr;
  decltype(&Winsock::WSASetBlockingHook) WSASetBlockingHook = nullptr;
  decltype(&Winsock::WSAUnhookBlockingHook) WSAUnhookBlockingHook = nullptr;
  decltype(&Winsock::WSAGetLastError) WSAGetLastError = nullptr;
  decltype(&Winsock::WSASetLastError) WSASetLastError = nullptr;
  decltype(&Winsock::WSACancelBlockingCall) WSACancelBlockingCall = nullptr;
  decltype(&Winsock::WSAIsBlocking) WSAIsBlocking = nullptr;
  decltype(&Winsock::WSAStartup) WSAStartup = nullptr;
  decltype(&Winsock::WSACleanup) WSACleanup = nullptr;
  decltype(&Winsock::WSAFDIsSet) WSAFDIsSet = nullptr; // "__WSAFDIsSet"
  decltype(&Winsock::TransmitFile) TransmitFile = nullptr;
  decltype(&Winsock::AcceptEx) AcceptEx = nullptr;
  decltype(&Winsock::GetAcceptExSockaddrs) GetAcceptExSockaddrs = nullptr;
};

// The loaded library, or nullptr.
extern Winsock::HMODULE SocketLibraryHandle;
extern TSocketEntryPoints SocketEntryPoints;

// Loads the library and resolves every entry; EIdStackCanNotLoadWinsock when
// the file cannot be loaded. A missing name leaves its entry empty.
void LoadSocketLibrary();
// Releases the library if one is loaded; the entries keep their values.
void UnloadSocketLibrary();
