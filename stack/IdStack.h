// The socket stack: the one road from the network classes to the operating
// system's sockets, and the rules that do not depend on the platform (failed
// calls as exceptions with readable texts, local and numeric host names
// without a lookup, dotted-address recognition, socket creation).
//
// Primitive calls return the raw result: SOCKET_ERROR (-1) means failure, the
// cause being the calling thread's SockLastError. Callers decide through
// CheckResult whether that becomes an EIdSocketError. Addresses are IPv4
// dotted texts, ports are in host byte order, error codes use the 100xx/110xx
// numbering whose names follow the BSD errno names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/winsock/Winsock.h" // SOCKET, INVALID_SOCKET, SOCKET_ERROR, SD_*, WSAE*, AF_INET
#include "transport/IdException.h"

// A socket of the operating system; INVALID_SOCKET for none.
using TSocket = SOCKET;

// A time-out in milliseconds that never runs out.
inline constexpr int32_t WaitForever = -2;

// SockSelect's lists hold sockets in pointer-sized items.
inline void* SocketToListItem(TSocket ASocket) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(ASocket));
}
inline TSocket ListItemToSocket(void* AItem) {
  return static_cast<TSocket>(reinterpret_cast<uintptr_t>(AItem));
}

// ---------------------------------------------------------------- messages

inline constexpr const char* RSSocketError = "Socket Error # %d\r\n%s";
inline constexpr const char* RSCannotAllocateSocket = "Cannot allocate socket.";
inline constexpr const char* RSInvalidServiceName = "%s is not a valid service.";
inline constexpr const char* RSStackInitializationFailed = "Winsock Initialization Error.";
inline constexpr const char* RSSetSizeExceeded = "Set Size Exceeded.";
inline constexpr const char* RSStackCanNotLoad = "%s could not be loaded.";
inline constexpr const char* RSCouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr const char* RSStackName = "Winsock stack";
inline constexpr const char* RSConnClosedGracefully = "Connection Closed Gracefully.";

// ---------------------------------------------------------------- exceptions

class EIdSocketError : public EIdException {
public:
  using EIdException::EIdException;
  // Stores the code, then the message.
  static EIdSocketError CreateWithCode(int32_t AErr, const std::string& AMsg);

  int32_t SocketErrorCode = 0;
};

// The peer closed the connection, or the handle holds no socket any more:
// an orderly end, not a failure to report.
class EIdConnClosedGracefully : public EIdSilentException {
public:
  explicit EIdConnClosedGracefully(std::string AMessage = RSConnClosedGracefully)
      : EIdSilentException(std::move(AMessage)) {}
};

class EIdInvalidSocket : public EIdException {
public:
  explicit EIdInvalidSocket(std::string AMessage = RSCannotAllocateSocket)
      : EIdException(std::move(AMessage)) {}
};

class EIdInvalidServiceName : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdStackError : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdStackInitializationFailed : public EIdStackError {
public:
  explicit EIdStackInitializationFailed(std::string AMessage = RSStackInitializationFailed)
      : EIdStackError(std::move(AMessage)) {}
};

class EIdStackSetSizeExceeded : public EIdStackError {
public:
  explicit EIdStackSetSizeExceeded(std::string AMessage = RSSetSizeExceeded)
      : EIdStackError(std::move(AMessage)) {}
};

class EIdStackCanNotLoadWinsock : public EIdException {
public:
  using EIdException::EIdException;
};

// The socket handle's failures.
class EIdSocketHandleError : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdCouldNotBindSocket : public EIdSocketHandleError {
public:
  explicit EIdCouldNotBindSocket(std::string AMessage = RSCouldNotBindSocket)
      : EIdSocketHandleError(std::move(AMessage)) {}
};

// ---------------------------------------------------------------- the stack

// What the sockets library said about itself at start-up.
class TIdStackVersion : public TObject {
public:
  int32_t MaxDatagramSize = 0;
  int32_t MaxSocketCount = 0;
  // Low byte major version, high byte minor version.
  uint16_t HighestVersion = 0;
  uint16_t AgreedVersion = 0;
  std::string LibraryDescription;
  std::string LibraryStatus;
  std::string StackName;

protected:
  // Filled by the concrete version's constructor from the start-up data.
  TIdStackVersion() = default;
};

class TIdStack : public TObject {
public:
  std::unique_ptr<TIdStackVersion> VersionInfo;
  // The host's own addresses; none until OwnAddressList is first called.
  std::unique_ptr<TStringList> OwnAddresses;

  // Virtual operations in their slot order; the constructor takes the fourth
  // slot between OwnAddressList and SockAccept.
  virtual void RefreshOwnAddresses() = 0;
  virtual std::string FirstOwnAddress() = 0;
  // Refilled by every call; owned by the stack.
  virtual TStrings* OwnAddressList() = 0;
  // INVALID_SOCKET on failure; AIP and APort are the peer's on success.
  virtual TSocket SockAccept(TSocket ASocket, std::string& AIP, int32_t& APort) = 0;
  // An empty AIP binds to any local address.
  virtual int32_t SockBind(TSocket ASocket, int32_t AFamily, const std::string& AIP,
                           int32_t APort) = 0;
  virtual int32_t SockClose(TSocket ASocket) = 0;
  virtual int32_t SockConnect(TSocket ASocket, int32_t AFamily, const std::string& AIP,
                              int32_t APort) = 0;
  // Raises EIdSocketError when the lookup fails (11001 for a name that does not exist).
  virtual std::string HostByName(const std::string& AHostName) = 0;
  virtual std::string OwnHostName() = 0;
  virtual std::string HostByAddress(const std::string& AAddress) = 0;
  // A known service name, else the name read as an integer, else EIdInvalidServiceName.
  virtual int32_t PortOfService(const std::string& AService) = 0;
  // The official name and aliases; empty when no service uses the port.
  virtual std::unique_ptr<TStringList> ServicesOfPort(int32_t APort) = 0;
  virtual uint16_t HostToNet16(uint16_t AValue) = 0;
  virtual int32_t SockListen(TSocket ASocket, int32_t ABackLog) = 0;
  virtual uint16_t NetToHost16(uint16_t AValue) = 0;
  virtual uint32_t HostToNet32(uint32_t AValue) = 0;
  virtual uint32_t NetToHost32(uint32_t AValue) = 0;
  // Bytes received, 0 when the peer has closed, or SOCKET_ERROR.
  virtual int32_t SockReceive(TSocket ASocket, void* ABuffer, int32_t ABufferLength,
                              int32_t AFlags) = 0;
  virtual int32_t SockReceiveFrom(TSocket ASocket, void* ABuffer, int32_t ABufferLength,
                                  int32_t AFlags, std::string& AIP, int32_t& APort) = 0;
  // Each list (or nullptr) afterwards holds exactly its ready sockets. Returns the
  // number of ready sockets, 0 when ATimeOut ran out, or SOCKET_ERROR. More than
  // IdMaxSocketsPerSet sockets in one list raise EIdStackSetSizeExceeded.
  virtual int32_t SockSelect(TList* AReadList, TList* AWriteList, TList* AExceptList,
                             int32_t ATimeOut) = 0;
  virtual int32_t SockSend(TSocket ASocket, const void* ABuffer, int32_t ABufferLength,
                           int32_t AFlags) = 0;
  virtual int32_t SockSendTo(TSocket ASocket, const void* ABuffer, int32_t ABufferLength,
                             int32_t AFlags, const std::string& AIP, int32_t APort) = 0;
  virtual int32_t SockSetOption(TSocket ASocket, int32_t ALevel, int32_t AOptName,
                                const void* AOptVal, int32_t AOptLen) = 0;
  virtual TSocket SockCreate(int32_t AFamily, int32_t AStruct, int32_t AProtocol) = 0;
  virtual int32_t SockShutdown(TSocket ASocket, int32_t AHow) = 0;
  // "Socket Error # <code>" CR LF and the code's text (empty for unknown codes).
  virtual std::string SocketErrorMessage(int32_t AErr);
  virtual int32_t SockLastError() = 0;
  // Raise EIdSocketError when the call fails.
  virtual void SockPeerAddress(TSocket ASocket, int32_t& AFamily, std::string& AIP,
                               int32_t& APort) = 0;
  virtual void SockLocalAddress(TSocket ASocket, int32_t& AFamily, std::string& AIP,
                                int32_t& APort) = 0;
  // An IPv4 address as 4 bytes in network order; the uint32_t's memory image
  // holds them, first byte first (as in_addr does).
  virtual std::string FormatAddress(uint32_t AAddress) = 0;
  // Raises EConvertError for a piece that is not a number.
  virtual void ParseAddressInto(const std::string& AText, uint32_t& AAddress) = 0;

  // Beyond the classic list: what a bounded connect needs. Switch a socket
  // between blocking and non-blocking mode, and read a socket option (the
  // pending error of a background connect comes back in the socket error
  // numbering). Both return the raw call result.
  virtual int32_t SockSetBlocking(TSocket ASocket, bool ABlocking) = 0;
  virtual int32_t SockGetOption(TSocket ASocket, int32_t ALevel, int32_t AOptName, void* AOptVal,
                                int32_t& AOptLen) = 0;

  ~TIdStack() override;

  // Always the platform's stack (TIdStackWinsock); the caller owns it.
  static std::unique_ptr<TIdStack> CreatePlatformStack();

  // False unless AResult is SOCKET_ERROR, which raises EIdSocketError.
  bool CheckResult(int32_t AResult);
  // As above, but true for a failure whose code is one of ATolerated.
  bool CheckResult(int32_t AResult, std::initializer_list<int32_t> ATolerated);
  [[noreturn]] void RaiseErrorCode(int32_t AError);
  // RaiseErrorCode of the calling thread's SockLastError.
  [[noreturn]] void RaiseSocketError();
  // An AF_INET socket, or EIdInvalidSocket.
  TSocket NewSocket(int32_t ASocketType, int32_t AProtocol = 0);
  // "LOCALHOST" (any case), dotted addresses and their short numeric forms
  // (NumericIPv4) without a lookup, else HostByName.
  std::string HostToAddress(const std::string& AHost);
  static bool IsDottedQuad(const std::string& AText);
  // The dotted quad of an address in one of the short forms the C library
  // reads as an address and never looks up: one to four numbers separated by
  // dots, each decimal, octal (a leading 0) or hexadecimal (0x), the last
  // filling the bytes that are left ("127.1", "2130706433", "0x7f.1").
  // Empty for anything else.
  static std::string NumericIPv4(const std::string& AText);
  uint32_t ParseAddress(const std::string& AText);

protected:
  TIdStack() = default;
};

// The process-wide stack; nullptr while no network component exists.
extern TIdStack* ProcessStack;
