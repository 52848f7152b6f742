#include "stack/IdSocketHandle.h"

#include <typeinfo>

#include "transport/IdAntiFreezeBase.h"

TIdSocketHandle::TIdSocketHandle(TCollection* ACollection) : TCollectionItem(ACollection) {
  // Our collections carry no default port, so a new handle starts at port 0.
  ClearBinding(true);
}

TIdSocketHandle::~TIdSocketHandle() {
  CloseOsSocket(true);
}

void TIdSocketHandle::Assign(TPersistent* Source) {
  if (Source != nullptr && typeid(*Source) == typeid(*this)) {
    auto* from = static_cast<TIdSocketHandle*>(Source);
    IP = from->IP;
    Port = from->Port;
    FRemoteIP = from->FRemoteIP;
    FRemotePort = from->FRemotePort;
    return;
  }
  TCollectionItem::Assign(Source);
}

void TIdSocketHandle::OpenOsSocket(int32_t ASocketType, int32_t AProtocol) {
  CloseOsSocket(true);
  FOsSocket = ProcessStack->NewSocket(ASocketType, AProtocol);
  FHasSocket = true;
}

void TIdSocketHandle::CloseOsSocket(bool AResetLocal) {
  if (!FHasSocket)
    return;
  FHasSocket = false;
  // Both results are ignored: closing never raises.
  ProcessStack->SockShutdown(FOsSocket, SD_SEND);
  ProcessStack->SockClose(FOsSocket);
  ClearBinding(AResetLocal);
}

int32_t TIdSocketHandle::ConnectToRemote(int32_t AFamily) {
  int32_t result = ProcessStack->SockConnect(FOsSocket, AFamily, FRemoteIP, FRemotePort);
  if (result != SOCKET_ERROR) {
    ReadLocalBinding();
    ReadRemoteBinding();
  }
  return result;
}

int32_t TIdSocketHandle::ReceiveDatagram(void* ABuffer, int32_t ALength, int32_t AFlags,
                                         std::string& AFromIP, int32_t& AFromPort) {
  return ProcessStack->SockReceiveFrom(FOsSocket, ABuffer, ALength, AFlags, AFromIP, AFromPort);
}

int32_t TIdSocketHandle::ReceiveBytes(void* ABuffer, int32_t ALength, int32_t AFlags) {
  return ProcessStack->SockReceive(FOsSocket, ABuffer, ALength, AFlags);
}

int32_t TIdSocketHandle::SendBytes(const void* ABuffer, int32_t ALength, int32_t AFlags) {
  return ProcessStack->SockSend(FOsSocket, ABuffer, ALength, AFlags);
}

void TIdSocketHandle::SetSocketOption(int32_t ALevel, int32_t AOptName, const void* AOptVal,
                                      int32_t AOptLen) {
  ProcessStack->CheckResult(
      ProcessStack->SockSetOption(FOsSocket, ALevel, AOptName, AOptVal, AOptLen));
}

void TIdSocketHandle::BindLocal() {
  int32_t result = ProcessStack->SockBind(FOsSocket, AF_INET, IP, Port);
  if (ProcessStack->CheckResult(result, {WSAEADDRINUSE}))
    throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
  ReadLocalBinding();
}

void TIdSocketHandle::SetRemote(const std::string& AIP, int32_t APort) {
  FRemoteIP = AIP;
  FRemotePort = APort;
}

void TIdSocketHandle::ReadLocalBinding() {
  int32_t family = 0;
  ProcessStack->SockLocalAddress(FOsSocket, family, IP, Port);
}

void TIdSocketHandle::ReadRemoteBinding() {
  int32_t family = 0;
  ProcessStack->SockPeerAddress(FOsSocket, family, FRemoteIP, FRemotePort);
}

void TIdSocketHandle::ClearBinding(bool AResetLocal) {
  FHasSocket = false;
  FOsSocket = INVALID_SOCKET;
  if (AResetLocal) {
    IP.clear();
    Port = 0;
  }
  FRemoteIP.clear();
  FRemotePort = 0;
}

int32_t TIdSocketHandle::WaitSlice(int32_t ATimeOut) {
  TList reads;
  reads.Add(SocketToListItem(FOsSocket));
  int32_t ready = ProcessStack->SockSelect(&reads, nullptr, nullptr, ATimeOut);
  TIdAntiFreezeBase::ProcessIfActive(ready != 1, false);
  return ready;
}

bool TIdSocketHandle::WaitReadable(int32_t ATimeOut) {
  if (!FHasSocket)
    throw EIdConnClosedGracefully(RSConnClosedGracefully);
  // A failed wait counts as "not readable" and raises nothing.
  TIdAntiFreezeBase* af = CurrentAntiFreeze;
  // Without a positive slice length there is nothing sensible to cut by.
  if (af == nullptr || !af->Active || af->IdleTimeOut <= 0)
    return WaitSlice(ATimeOut) == 1;
  // The hook may free the anti-freeze, so only its slice length is kept.
  const int32_t slice = af->IdleTimeOut;
  if (ATimeOut == WaitForever) {
    for (;;) {
      if (!FHasSocket)
        throw EIdConnClosedGracefully(RSConnClosedGracefully);
      // Once nobody wants slices any more, the rest is one plain wait.
      if (CurrentAntiFreeze == nullptr || !CurrentAntiFreeze->Active)
        return WaitSlice(WaitForever) == 1;
      int32_t ready = WaitSlice(slice);
      if (ready == 1)
        return true;
      // A wait that fails rather than runs out would fail forever: give up.
      if (ready == SOCKET_ERROR)
        return false;
    }
  }
  if (ATimeOut <= slice)
    return WaitSlice(ATimeOut) == 1;
  // The first slice takes the remainder (1..slice), the rest are whole.
  const int32_t whole = (ATimeOut - 1) / slice;
  if (WaitSlice(ATimeOut - whole * slice) == 1)
    return true;
  for (int32_t i = 0; i < whole; ++i)
    if (WaitSlice(slice) == 1)
      return true;
  return false;
}
