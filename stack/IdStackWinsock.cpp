/*
 * Carries out the stack's operations by calling the sockets library through the process-wide table
 * of entry points that the constructor has loaded. Addresses and ports are converted at this
 * border: dotted texts and host-order ports on the caller's side, sockaddr_in in network order on
 * the library's. Primitive calls hand back the raw result, while the name lookups and address
 * queries pass a failure to CheckResult, which raises. The library must be loaded and started
 * before any socket call, and the destructor stops it before unloading it. Waiting copies lists
 * into socket sets and back, and whole files go out through the kernel.
 */
#include "stack/IdStackWinsock.h"

#include <cstring>

#include "stack/IdLimits.h"
#include "stack/IdWinsock.h"

#ifdef _WIN32
#include "platform/rtl/WideText.h"
#endif

namespace {

// Unqualified, the platform's names: the layer's own, or the system's macros.
bool SendsFilesItself() {
  using namespace Winsock;
  return Win32Platform == VER_PLATFORM_WIN32_NT;
}

} // namespace

// Callers test this pointer before use. The platform alone decides it here; whether the library
// really exports TransmitFile is tested later, inside TransmitWholeFile.
TIdFastFileSender FastFileSender = SendsFilesItself() ? &TransmitWholeFile : nullptr;

namespace {

// The entries can be called only while the library is loaded, between LoadSocketLibrary and
// UnloadSocketLibrary.
TSocketEntryPoints& Calls() {
  return SocketEntryPoints;
}

// The texts of a fixed-size start-up field, up to its first NUL.
template <size_t N> std::string FieldText(const char (&Field)[N]) {
  // The bound N keeps the scan inside the array when the text fills the field and leaves no NUL.
  return std::string(Field, strnlen(Field, N));
}

} // namespace

// ---------------------------------------------------------------- version

TIdStackVersionWinsock::TIdStackVersionWinsock(const Winsock::WSADATA& AInfo) {
  MaxDatagramSize = static_cast<int32_t>(AInfo.iMaxUdpDg);
  MaxSocketCount = static_cast<int32_t>(AInfo.iMaxSockets);
  HighestVersion = AInfo.wHighVersion;
  AgreedVersion = AInfo.wVersion;
  LibraryDescription = FieldText(AInfo.szDescription);
  LibraryStatus = FieldText(AInfo.szSystemStatus);
  StackName = RSStackName;
}

// ---------------------------------------------------------------- life

TIdStackWinsock::TIdStackWinsock() {
  try {
    LoadSocketLibrary();
    Winsock::WSADATA Info{};
    // WSAStartup returns its error code directly, and WSAGetLastError cannot be relied on before a
    // successful start, so the result is compared with 0 instead of going through CheckResult.
    if (Calls().WSAStartup(IdRequestedSocketVersion, &Info) != 0) {
      throw EIdStackInitializationFailed();
    }
    VersionInfo = std::make_unique<TIdStackVersionWinsock>(Info);
  } catch (...) {
    // No destructor runs for a half-built object: undo what was done here.
    ReleaseSocketLibrary();
    throw;
  }
}

TIdStackWinsock::~TIdStackWinsock() {
  ReleaseSocketLibrary();
}

// Shared by the destructor and the constructor's failure path. A null handle means that loading
// itself failed, so there is no library to call. Otherwise the order matters: both WSA calls run
// code inside the library and must come before it is unloaded.
void TIdStackWinsock::ReleaseSocketLibrary() {
  if (SocketLibraryHandle != nullptr) {
    Calls().WSACancelBlockingCall();
    Calls().WSACleanup();
    UnloadSocketLibrary();
  }
  VersionInfo.reset();
}

// ---------------------------------------------------------------- own addresses

void TIdStackWinsock::RefreshOwnAddresses() {
  // A refresh may come before anyone asked for the list.
  if (!OwnAddresses) {
    OwnAddresses = std::make_unique<TStringList>();
  }
  // Emptied before the lookup, so a failed refresh leaves an empty list and not outdated
  // addresses.
  OwnAddresses->Clear();
  const std::string Name = OwnHostName();
  const hostent* Host = Calls().gethostbyname(Name.c_str());
  if (Host == nullptr) {
    // CheckResult raises for SOCKET_ERROR, so the loop below is not reached with a null Host.
    CheckResult(SOCKET_ERROR);
  }
  for (char** Entry = Host->h_addr_list; *Entry != nullptr; ++Entry) {
    uint32_t Address;
    // The entry is a pointer to four raw bytes in network order. Copying them keeps that order,
    // which FormatAddress expects, and needs no alignment of the source.
    std::memcpy(&Address, *Entry, sizeof(Address));
    OwnAddresses->Add(FormatAddress(Address));
  }
}

// Costs a full refresh with its name lookup on each call, and raises when that lookup fails.
std::string TIdStackWinsock::FirstOwnAddress() {
  return OwnAddressList()->Get(0);
}

// The same list object is cleared and refilled by later calls, so a caller that wants to keep the
// addresses must copy them.
TStrings* TIdStackWinsock::OwnAddressList() {
  if (!OwnAddresses) {
    OwnAddresses = std::make_unique<TStringList>();
  }
  RefreshOwnAddresses();
  return OwnAddresses.get();
}

// ---------------------------------------------------------------- addresses

namespace {

// Port and address must already be in network order; nothing is swapped here. The memset also
// clears the structure's padding bytes.
sockaddr_in MakeAddress(int32_t AFamily, uint16_t APortNet, uint32_t AAddress) {
  sockaddr_in Result;
  std::memset(&Result, 0, sizeof(Result));
  Result.sin_family = static_cast<decltype(Result.sin_family)>(AFamily);
  Result.sin_port = APortNet;
  Result.sin_addr.s_addr = AAddress;
  return Result;
}

sockaddr* AsAddress(sockaddr_in& AAddress) {
  return reinterpret_cast<sockaddr*>(&AAddress);
}

} // namespace

std::string TIdStackWinsock::FormatAddress(uint32_t AAddress) {
  uint8_t Bytes[4];
  std::memcpy(Bytes, &AAddress, sizeof(Bytes));
  return IntToStr(Bytes[0]) + "." + IntToStr(Bytes[1]) + "." + IntToStr(Bytes[2]) + "." +
         IntToStr(Bytes[3]);
}

void TIdStackWinsock::ParseAddressInto(const std::string& AText, uint32_t& AAddress) {
  std::string Rest = AText;
  uint8_t Bytes[4];
  for (uint8_t& Byte : Bytes) {
    const size_t Dot = Rest.find('.');
    const std::string Piece = Rest.substr(0, Dot);
    Rest = Dot == std::string::npos ? std::string() : Rest.substr(Dot + 1);
    Byte = static_cast<uint8_t>(StrToInt(Piece) & 0xFF);
  }
  // Written after all four pieces have converted, so a raise leaves the caller's value untouched.
  std::memcpy(&AAddress, Bytes, sizeof(AAddress));
}

// ---------------------------------------------------------------- sockets

TSocket TIdStackWinsock::SockCreate(int32_t AFamily, int32_t AStruct, int32_t AProtocol) {
  return Calls().socket(AFamily, AStruct, AProtocol);
}

TSocket TIdStackWinsock::SockAccept(TSocket ASocket, std::string& AIP, int32_t& APort) {
  sockaddr_in Address{};
  // The library reads the buffer size from this variable and writes the used length back, hence a
  // local copy instead of the constant.
  int Size = IdSockAddrInSize;
  const TSocket Result = Calls().accept(ASocket, AsAddress(Address), &Size);
  if (Result == INVALID_SOCKET) {
    AIP.clear();
    APort = 0;
    return Result;
  }
  AIP = FormatAddress(Address.sin_addr.s_addr);
  // The parentheses around the member keep a function-like macro named ntohs, which some system
  // headers define, from expanding here. The same goes for the other byte-order calls.
  APort = (Calls().ntohs)(Address.sin_port);
  return Result;
}

int32_t TIdStackWinsock::SockBind(TSocket ASocket, int32_t AFamily, const std::string& AIP,
                                  int32_t APort) {
  // INADDR_ANY is zero and so reads the same in either byte order. A malformed text raises in
  // ParseAddress, before bind is called.
  const uint32_t Host = AIP.empty() ? INADDR_ANY : ParseAddress(AIP);
  // Port 8080 is 0x1F90 and has to lie in memory as 1F 90, whatever the machine's own order.
  sockaddr_in Address = MakeAddress(AFamily, (Calls().htons)(static_cast<uint16_t>(APort)), Host);
  return Calls().bind(ASocket, AsAddress(Address), IdSockAddrInSize);
}

int32_t TIdStackWinsock::SockClose(TSocket ASocket) {
  return Calls().closesocket(ASocket);
}

int32_t TIdStackWinsock::SockConnect(TSocket ASocket, int32_t AFamily, const std::string& AIP,
                                     int32_t APort) {
  // An empty text is not "any": it fails in the parse, before connect.
  const uint32_t Host = ParseAddress(AIP);
  sockaddr_in Address = MakeAddress(AFamily, (Calls().htons)(static_cast<uint16_t>(APort)), Host);
  // On a non-blocking socket this normally returns SOCKET_ERROR at once with WSAEWOULDBLOCK while
  // the connection goes on in the background; the caller can let that code pass with CheckResult's
  // list of tolerated codes.
  return Calls().connect(ASocket, AsAddress(Address), IdSockAddrInSize);
}

int32_t TIdStackWinsock::SockListen(TSocket ASocket, int32_t ABackLog) {
  return Calls().listen(ASocket, ABackLog);
}

int32_t TIdStackWinsock::SockReceive(TSocket ASocket, void* ABuffer, int32_t ABufferLength,
                                     int32_t AFlags) {
  return Calls().recv(ASocket, static_cast<char*>(ABuffer), ABufferLength, AFlags);
}

int32_t TIdStackWinsock::SockReceiveFrom(TSocket ASocket, void* ABuffer, int32_t ABufferLength,
                                         int32_t AFlags, std::string& AIP, int32_t& APort) {
  sockaddr_in Address{};
  int Size = IdSockAddrInSize;
  const int32_t Result = Calls().recvfrom(ASocket, static_cast<char*>(ABuffer), ABufferLength,
                                          AFlags, AsAddress(Address), &Size);
  // A result of 0 is not a failure here: an empty datagram still has a sender, whose address is
  // reported below.
  if (Result == SOCKET_ERROR) {
    AIP.clear();
    APort = 0;
    return Result;
  }
  AIP = FormatAddress(Address.sin_addr.s_addr);
  APort = (Calls().ntohs)(Address.sin_port);
  return Result;
}

int32_t TIdStackWinsock::SockSend(TSocket ASocket, const void* ABuffer, int32_t ABufferLength,
                                  int32_t AFlags) {
  // The result may be less than ABufferLength, on a non-blocking socket above all; sending the
  // rest is up to the caller.
  return Calls().send(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags);
}

int32_t TIdStackWinsock::SockSendTo(TSocket ASocket, const void* ABuffer, int32_t ABufferLength,
                                    int32_t AFlags, const std::string& AIP, int32_t APort) {
  // There is no family parameter, so the target is an IPv4 address. A text that does not parse
  // raises before anything is sent.
  sockaddr_in Address =
      MakeAddress(AF_INET, (Calls().htons)(static_cast<uint16_t>(APort)), ParseAddress(AIP));
  return Calls().sendto(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags,
                        AsAddress(Address), IdSockAddrInSize);
}

int32_t TIdStackWinsock::SockSetOption(TSocket ASocket, int32_t ALevel, int32_t AOptName,
                                       const void* AOptVal, int32_t AOptLen) {
  return Calls().setsockopt(ASocket, ALevel, AOptName, static_cast<const char*>(AOptVal), AOptLen);
}

int32_t TIdStackWinsock::SockShutdown(TSocket ASocket, int32_t AHow) {
  return Calls().shutdown(ASocket, AHow);
}

int32_t TIdStackWinsock::SockSetBlocking(TSocket ASocket, bool ABlocking) {
  // FIONBIO asks the opposite question: a nonzero value turns non-blocking mode on.
  uint32_t nonBlocking = ABlocking ? 0 : 1;
  return Calls().ioctlsocket(ASocket, static_cast<long>(FIONBIO), &nonBlocking);
}

int32_t TIdStackWinsock::SockGetOption(TSocket ASocket, int32_t ALevel, int32_t AOptName,
                                       void* AOptVal, int32_t& AOptLen) {
  // Goes in as the buffer's capacity and comes back as the number of bytes stored, which the
  // caller receives through AOptLen.
  int length = AOptLen;
  int32_t result =
      Calls().getsockopt(ASocket, ALevel, AOptName, static_cast<char*>(AOptVal), &length);
  AOptLen = length;
  return result;
}

int32_t TIdStackWinsock::SockLastError() {
  // Has to be read right after the failed call, on the same thread, since a later sockets call may
  // replace the code.
  return Calls().WSAGetLastError();
}

namespace {

using TNameCall = decltype(TSocketEntryPoints::getpeername);

// One body for getpeername and getsockname, which share a signature; the caller passes the table
// entry to use.
void ReadName(TIdStackWinsock& AStack, TNameCall ACall, TSocket ASocket, int32_t& AFamily,
              std::string& AIP, int32_t& APort) {
  sockaddr_in Address{};
  int Size = IdSockAddrInSize;
  // Raises before any output is assigned, so on failure the caller's variables keep their values,
  // unlike in SockAccept, which clears them.
  AStack.CheckResult(ACall(ASocket, AsAddress(Address), &Size));
  // The step through uint16_t prevents sign extension where the field is a signed type.
  AFamily = static_cast<int32_t>(static_cast<uint16_t>(Address.sin_family));
  AIP = AStack.FormatAddress(Address.sin_addr.s_addr);
  APort = (Calls().ntohs)(Address.sin_port);
}

} // namespace

void TIdStackWinsock::SockPeerAddress(TSocket ASocket, int32_t& AFamily, std::string& AIP,
                                      int32_t& APort) {
  ReadName(*this, Calls().getpeername, ASocket, AFamily, AIP, APort);
}

// After a bind to port 0 this is how the port picked by the system becomes known.
void TIdStackWinsock::SockLocalAddress(TSocket ASocket, int32_t& AFamily, std::string& AIP,
                                       int32_t& APort) {
  ReadName(*this, Calls().getsockname, ASocket, AFamily, AIP, APort);
}

// ---------------------------------------------------------------- waiting

void ListToSocketSet(TList* AList, Winsock::fd_set& ASet) {
  if (AList == nullptr) {
    return;
  }
  // Checked before the first write because fd_array has a fixed size.
  if (AList->Count() > IdMaxSocketsPerSet) {
    throw EIdStackSetSizeExceeded();
  }
  for (int I = 0; I < AList->Count(); ++I) {
    ASet.fd_array[I] = ListItemToSocket(AList->Items(I));
  }
  ASet.fd_count = static_cast<uint32_t>(AList->Count());
}

// Run after select, it drops the sockets that were not ready. A caller that waits in a loop must
// therefore fill its lists again before each wait.
void SocketSetToList(TList* AList, const Winsock::fd_set& ASet) {
  if (AList == nullptr) {
    return;
  }
  AList->Clear();
  for (uint32_t I = 0; I < ASet.fd_count; ++I) {
    AList->Add(SocketToListItem(ASet.fd_array[I]));
  }
}

int32_t TIdStackWinsock::SockSelect(TList* AReadList, TList* AWriteList, TList* AExceptList,
                                    int32_t ATimeOut) {
  Winsock::fd_set ReadSet{};
  Winsock::fd_set WriteSet{};
  Winsock::fd_set ExceptSet{};
  // All three sets are filled before the wait, so an oversized list raises while the caller's
  // lists are still unchanged.
  ListToSocketSet(AReadList, ReadSet);
  ListToSocketSet(AWriteList, WriteSet);
  ListToSocketSet(AExceptList, ExceptSet);
  int32_t Result;
  if (ATimeOut == WaitForever) {
    // A null time-out pointer makes select block until a socket is ready or the call fails. The
    // first argument is ignored by Winsock.
    Result = Calls().select(0, &ReadSet, &WriteSet, &ExceptSet, nullptr);
  } else {
    timeval Limit{};
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. A
    // time-out of 0 gives a zero limit, so select polls and returns at once.
    Limit.tv_sec = ATimeOut / 1000;
    Limit.tv_usec = (ATimeOut % 1000) * 1000;
    Result = Calls().select(0, &ReadSet, &WriteSet, &ExceptSet, &Limit);
  }
  // Nothing is ready after a time-out or a failure, whatever a library left
  // in the sets (Wine's leaves them as they were given).
  if (Result <= 0)
    ReadSet.fd_count = WriteSet.fd_count = ExceptSet.fd_count = 0;
  SocketSetToList(AReadList, ReadSet);
  SocketSetToList(AWriteList, WriteSet);
  SocketSetToList(AExceptList, ExceptSet);
  return Result;
}

// ---------------------------------------------------------------- names and services

std::string TIdStackWinsock::HostByName(const std::string& AHostName) {
  // The lookup takes a C string: a name holding NUL would be cut there and
  // resolve as a different name than the one asked for.
  if (AHostName.find('\0') != std::string::npos) {
    RaiseErrorCode(WSAHOST_NOT_FOUND);
  }
  // The result lies in storage that belongs to the library and is reused by later lookups on the
  // thread. It must not be freed, and what is needed is copied out before returning.
  const hostent* Host = Calls().gethostbyname(AHostName.c_str());
  if (Host == nullptr) {
    CheckResult(SOCKET_ERROR);
  }
  if (Host->h_addr_list == nullptr || Host->h_addr_list[0] == nullptr) {
    // A name without an address is as useless as an unknown one.
    RaiseErrorCode(WSANO_DATA);
  }
  uint32_t Address;
  // When the name has several addresses, the first one is used.
  std::memcpy(&Address, Host->h_addr_list[0], sizeof(Address));
  return FormatAddress(Address);
}

std::string TIdStackWinsock::OwnHostName() {
  char Name[IdHostNameBufferSize] = {};
  Calls().gethostname(Name, IdHostNameBufferSize);
  // The array starts out zeroed, and the length is bounded by its size, so a name that fills it
  // without a NUL is still read within bounds.
  return std::string(Name, strnlen(Name, sizeof(Name)));
}

std::string TIdStackWinsock::HostByAddress(const std::string& AAddress) {
  // inet_addr delivers network order, the byte layout that gethostbyaddr reads through the pointer
  // below.
  const uint32_t Address = Calls().inet_addr(AAddress.c_str());
  const hostent* Host =
      Calls().gethostbyaddr(reinterpret_cast<const char*>(&Address), sizeof(Address), AF_INET);
  if (Host == nullptr) {
    CheckResult(SOCKET_ERROR);
  }
  return Host->h_name;
}

int32_t TIdStackWinsock::PortOfService(const std::string& AService) {
  // The service table is asked first, so a known name wins over a number. The null protocol
  // accepts an entry for any protocol.
  const servent* Service = Calls().getservbyname(AService.c_str(), nullptr);
  if (Service != nullptr) {
    // s_port is in network order: port 80 reads as 20480 (0x5000) on a little-endian machine until
    // it is swapped.
    return (Calls().ntohs)(static_cast<uint16_t>(Service->s_port));
  }
  try {
    return StrToInt(AService);
  } catch (const EConvertError&) {
    // Translates the conversion error, so callers meet one exception type, with the offending text
    // in its message.
    throw EIdInvalidServiceName(Format(RSInvalidServiceName, {AService}));
  }
}

std::unique_ptr<TStringList> TIdStackWinsock::ServicesOfPort(int32_t APort) {
  auto Result = std::make_unique<TStringList>();
  const servent* Service =
      Calls().getservbyport((Calls().htons)(static_cast<uint16_t>(APort)), nullptr);
  if (Service != nullptr) {
    Result->Add(Service->s_name);
    // The alias array ends with a null pointer; a missing array counts as no aliases.
    for (char** Alias = Service->s_aliases; Alias != nullptr && *Alias != nullptr; ++Alias) {
      Result->Add(*Alias);
    }
  }
  return Result;
}

// On a little-endian machine 0x1234 becomes 0x3412; on a big-endian one the value stays as it is.
// The three conversions below follow the same rule.
uint16_t TIdStackWinsock::HostToNet16(uint16_t AValue) {
  return (Calls().htons)(AValue);
}
uint16_t TIdStackWinsock::NetToHost16(uint16_t AValue) {
  return (Calls().ntohs)(AValue);
}
uint32_t TIdStackWinsock::HostToNet32(uint32_t AValue) {
  return (Calls().htonl)(AValue);
}
uint32_t TIdStackWinsock::NetToHost32(uint32_t AValue) {
  return (Calls().ntohl)(AValue);
}

// ---------------------------------------------------------------- files

int32_t TransmitWholeFile(TSocket ASocket, const std::string& AFileName) {
  // Unqualified, the kernel's names: the layer's own, or the system's.
  using namespace Winsock;
  const std::string Path = MapPath(AFileName);
#ifdef _WIN32
  // The wide call: the narrow one reads the name in the ANSI code page.
  const HANDLE File =
      ::CreateFileW(WideText(Path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
#else
  const HANDLE File =
      CreateFileA(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
#endif
  // Closes the file on both return paths. As a local object it is destroyed after the return value
  // is computed, so GetFileSize below still has an open handle.
  struct TCloser {
    HANDLE Handle;
    ~TCloser() { CloseHandle(Handle); }
  } Closer{File};
  // An open failure is not told apart: TransmitFile fails on the bad handle.
  if (Calls().TransmitFile == nullptr ||
      Calls().TransmitFile(ASocket, File, 0, 0, nullptr, nullptr, 0) == 0) {
    return 0;
  }
  // The file was opened with read sharing only, which refuses writers while the handle is open, so
  // the size asked for now is the size that was sent.
  return static_cast<int32_t>(GetFileSize(File, nullptr));
}
