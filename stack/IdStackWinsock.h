// The socket stack over the Windows Sockets 1.1 library, loaded at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/winsock/Winsock.h"
#include "stack/IdStack.h"

class TIdStackVersionWinsock : public TIdStackVersion {
public:
  explicit TIdStackVersionWinsock(const Winsock::WSADATA& AInfo);
};

class TIdStackWinsock : public TIdStack {
public:
  void RefreshOwnAddresses() override;
  std::string FirstOwnAddress() override;
  TStrings* OwnAddressList() override;
  // Loads and starts the sockets library: EIdStackCanNotLoadWinsock,
  // EIdStackInitializationFailed.
  TIdStackWinsock();
  TSocket SockAccept(TSocket ASocket, std::string& AIP, int32_t& APort) override;
  int32_t SockBind(TSocket ASocket, int32_t AFamily, const std::string& AIP,
                   int32_t APort) override;
  int32_t SockClose(TSocket ASocket) override;
  int32_t SockConnect(TSocket ASocket, int32_t AFamily, const std::string& AIP,
                      int32_t APort) override;
  std::string HostByName(const std::string& AHostName) override;
  std::string OwnHostName() override;
  std::string HostByAddress(const std::string& AAddress) override;
  int32_t PortOfService(const std::string& AService) override;
  std::unique_ptr<TStringList> ServicesOfPort(int32_t APort) override;
  uint16_t HostToNet16(uint16_t AValue) override;
  int32_t SockListen(TSocket ASocket, int32_t ABackLog) override;
  uint16_t NetToHost16(uint16_t AValue) override;
  uint32_t HostToNet32(uint32_t AValue) override;
  uint32_t NetToHost32(uint32_t AValue) override;
  int32_t SockReceive(TSocket ASocket, void* ABuffer, int32_t ABufferLength,
                      int32_t AFlags) override;
  int32_t SockReceiveFrom(TSocket ASocket, void* ABuffer, int32_t ABufferLength, int32_t AFlags,
                          std::string& AIP, int32_t& APort) override;
  int32_t SockSelect(TList* AReadList, TList* AWriteList, TList* AExceptList,
                     int32_t ATimeOut) override;
  int32_t SockSend(TSocket ASocket, const void* ABuffer, int32_t ABufferLength,
                   int32_t AFlags) override;
  int32_t SockSendTo(TSocket ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags,
                     const std::string& AIP, int32_t APort) override;
  int32_t SockSetOption(TSocket ASocket, int32_t ALevel, int32_t AOptName, const void* AOptVal,
                        int32_t AOptLen) override;
  TSocket SockCreate(int32_t AFamily, int32_t AStruct, int32_t AProtocol) override;
  int32_t SockShutdown(TSocket ASocket, int32_t AHow) override;
  int32_t SockLastError() override;
  void SockPeerAddress(TSocket ASocket, int32_t& AFamily, std::string& AIP,
                       int32_t& APort) override;
  void SockLocalAddress(TSocket ASocket, int32_t& AFamily, std::string& AIP,
                        int32_t& APort) override;
  std::string FormatAddress(uint32_t AAddress) override;
  void ParseAddressInto(const std::string& AText, uint32_t& AAddress) override;
  int32_t SockSetBlocking(TSocket ASocket, bool ABlocking) override;
  int32_t SockGetOption(TSocket ASocket, int32_t ALevel, int32_t AOptName, void* AOptVal,
                        int32_t& AOptLen) override;

  // Cancels, cleans up and releases the sockets library.
  ~TIdStackWinsock() override;

private:
  void ReleaseSocketLibrary();
};

// Sends a whole file over a socket with the kernel's file transmission: the
// file's size when it went out, else 0. The name is mapped like every runtime path.
using TIdFastFileSender = int32_t (*)(TSocket ASocket, const std::string& AFileName);

// Set at start on platforms that transmit files themselves; nullptr elsewhere.
extern TIdFastFileSender FastFileSender;

int32_t TransmitWholeFile(TSocket ASocket, const std::string& AFileName);

// Copies a wait list into a socket set; more than IdMaxSocketsPerSet raise
// EIdStackSetSizeExceeded. A nullptr list leaves the set empty.
void ListToSocketSet(TList* AList, Winsock::fd_set& ASet);
// Replaces the list's items with the set's sockets; a nullptr list is left alone.
void SocketSetToList(TList* AList, const Winsock::fd_set& ASet);
