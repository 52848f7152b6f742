/*
 * Loads the sockets library at run time and looks up its functions by name, filling one table that
 * the rest of the stack calls through. The handle and the table are shared by the whole process.
 * Loading comes first, then WSAStartup and the socket calls; WSACleanup must precede unloading,
 * after which no entry may be called.
 */
#include "stack/IdWinsock.h"

#include "stack/IdStack.h"

// Non-null exactly while the library is loaded; ReleaseSocketLibrary relies on this to decide
// whether there is anything to stop.
Winsock::HMODULE SocketLibraryHandle = nullptr;
TSocketEntryPoints SocketEntryPoints;

namespace {

// A name that the library does not export leaves a null entry and raises nothing, so an optional
// function has to be tested before use, as TransmitWholeFile does. The cast checks nothing: the
// field's declared type must match the real function.
template <class F> void Resolve(F& Entry, const char* Name) {
  // Through the one function type that stands for any: the entry's own type
  // is what the library defines for that name.
  Entry = reinterpret_cast<F>(
      reinterpret_cast<void (*)()>(Winsock::GetProcAddress(SocketLibraryHandle, Name)));
}

} // namespace

void LoadSocketLibrary() {
  // Stored before the first Resolve, which reads the handle from this variable.
  SocketLibraryHandle = Winsock::LoadLibraryA(SocketLibraryFileName);
  if (SocketLibraryHandle == nullptr) {
    throw EIdStackCanNotLoadWinsock(Format(RSStackCanNotLoad, {SocketLibraryFileName}));
  }
  TSocketEntryPoints& E = SocketEntryPoints;
  // Field and text must name the same function. A mix-up between two of equal signature, such as
  // getpeername and getsockname, would compile and go unnoticed.
  Resolve(E.accept, "accept");
  Resolve(E.bind, "bind");
  Resolve(E.closesocket, "closesocket");
  Resolve(E.connect, "connect");
  Resolve(E.getpeername, "getpeername");
  Resolve(E.getsockname, "getsockname");
  Resolve(E.getsockopt, "getsockopt");
  Resolve(E.htonl, "htonl");
  Resolve(E.htons, "htons");
  Resolve(E.inet_addr, "inet_addr");
  Resolve(E.inet_ntoa, "inet_ntoa");
  Resolve(E.ioctlsocket, "ioctlsocket");
  Resolve(E.listen, "listen");
  Resolve(E.ntohl, "ntohl");
  Resolve(E.ntohs, "ntohs");
  Resolve(E.recv, "recv");
  Resolve(E.recvfrom, "recvfrom");
  Resolve(E.select, "select");
  Resolve(E.send, "send");
  Resolve(E.sendto, "sendto");
  Resolve(E.setsockopt, "setsockopt");
  Resolve(E.shutdown, "shutdown");
  Resolve(E.socket, "socket");
  Resolve(E.gethostbyaddr, "gethostbyaddr");
  Resolve(E.gethostbyname, "gethostbyname");
  Resolve(E.getprotobyname, "getprotobyname");
  Resolve(E.getprotobynumber, "getprotobynumber");
  Resolve(E.getservbyname, "getservbyname");
  Resolve(E.getservbyport, "getservbyport");
  Resolve(E.gethostname, "gethostname");
  Resolve(E.WSAAsyncSelect, "WSAAsyncSelect");
  Resolve(E.WSARecvEx, "WSARecvEx");
  Resolve(E.WSAAsyncGetHostByAddr, "WSAAsyncGetHostByAddr");
  Resolve(E.WSAAsyncGetHostByName, "WSAAsyncGetHostByName");
  Resolve(E.WSAAsyncGetProtoByNumber, "WSAAsyncGetProtoByNumber");
  Resolve(E.WSAAsyncGetProtoByName, "WSAAsyncGetProtoByName");
  Resolve(E.WSAAsyncGetServByPort, "WSAAsyncGetServByPort");
  Resolve(E.WSAAsyncGetServByName, "WSAAsyncGetServByName");
  Resolve(E.WSACancelAsyncRequest, "WSACancelAsyncRequest");
  Resolve(E.WSASetBlockingHook, "WSASetBlockingHook");
  Resolve(E.WSAUnhookBlockingHook, "WSAUnhookBlockingHook");
  Resolve(E.WSAGetLastError, "WSAGetLastError");
  Resolve(E.WSASetLastError, "WSASetLastError");
  Resolve(E.WSACancelBlockingCall, "WSACancelBlockingCall");
  Resolve(E.WSAIsBlocking, "WSAIsBlocking");
  Resolve(E.WSAStartup, "WSAStartup");
  Resolve(E.WSACleanup, "WSACleanup");
  // The exported name begins with two underscores, unlike the field.
  Resolve(E.WSAFDIsSet, "__WSAFDIsSet");
  // This and the two entries below are Microsoft extensions to the sockets interface, so another
  // library may lack them.
  Resolve(E.TransmitFile, "TransmitFile");
  Resolve(E.AcceptEx, "AcceptEx");
  Resolve(E.GetAcceptExSockaddrs, "GetAcceptExSockaddrs");
}

void UnloadSocketLibrary() {
  if (SocketLibraryHandle != nullptr) {
    Winsock::FreeLibrary(SocketLibraryHandle);
  }
  // Cleared so that a second call does nothing.
  SocketLibraryHandle = nullptr;
}
