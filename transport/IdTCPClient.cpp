#include "transport/IdTCPClient.h"

#include <algorithm>

#include "stack/IdResolveWithin.h"
#include "stack/IdStack.h"
#include "transport/IdDeadline.h"
#include "transport/IdSSLIntercept.h"

TIdTCPClient::TIdTCPClient(TComponent* AOwner)
    : TIdTCPConnection(AOwner), FSocksInfo(std::make_unique<TSocksInfo>()) {}

// FSocksInfo goes first, then the connection's own parts.
TIdTCPClient::~TIdTCPClient() = default;

void TIdTCPClient::SetSocksInfo(TSocksInfo* AValue) {
  FSocksInfo->Assign(AValue);
}

void TIdTCPClient::FireConnected() {
  if (OnConnected)
    OnConnected(this);
}

void TIdTCPClient::OpenConnection() {
  if (SocketHandle->HasSocket())
    throw EIdAlreadyConnected();
  ResetForConnect();
  // ConnectTimeout is one deadline for the whole set-up: the TCP connect, a
  // proxy's answers and a secure channel's handshake.
  BeginSetup(ConnectTimeout);
  try {
    OpenUntilSetUp();
  } catch (...) {
    EndSetup();
    throw;
  }
  EndSetup();
  NotifyStatus(stConnected, {SocketHandle->RemoteIP()});
  FireConnected();
}

void TIdTCPClient::OpenUntilSetUp() {
  SocketHandle->OpenOsSocket(SOCK_STREAM, 0);
  try {
    ConnectSocket();
  } catch (...) {
    // The first failure is the one worth reporting; a failing close after it
    // would only hide it.
    try {
      CloseConnection();
    } catch (...) {
    }
    throw;
  }

  // From here on a failure leaves the socket open: the intercept or the
  // proxy may still hold state the caller wants to see before closing.
  TIdConnectionIntercept* intercept = InterceptEnabled() ? Intercept() : nullptr;
  if (intercept != nullptr && (intercept->HandlesReceive || intercept->HandlesSend)) {
    // An intercept that carries the traffic (a secure channel) has to run
    // to the target, not to the SOCKS proxy: the proxy is spoken to in the
    // clear first, and the intercept hears of the connection afterwards.
    SetInterceptEnabled(false);
    try {
      SetupWaiting = "SOCKS server did not answer";
      NegotiateSocks(*this, *FSocksInfo, Host, Port);
    } catch (...) {
      SetInterceptEnabled(true);
      throw;
    }
    SetInterceptEnabled(true);
    auto* secure = dynamic_cast<TIdSSLConnectionIntercept*>(intercept);
    if (secure != nullptr) {
      secure->PeerHost = Host;
      secure->ConnectTimeout = ConnectTimeout;
      secure->ReadTimeout = ReadTimeout;
      secure->ConnectDeadlineNs = SetupDeadlineNs();
      secure->ClearInput = InputQueue.get();
    }
    intercept->TransferDeadlineNs = TransferDeadlineNs();
    // What OnConnect reads in the clear is a tunnel's answer.
    SetupWaiting = "Proxy did not answer the tunnel request";
    try {
      intercept->HookConnect(SocketHandle.get());
    } catch (const EIdTransferTimeout&) {
      if (secure != nullptr)
        secure->ClearInput = nullptr;
      RaiseTransferTimeout();
    } catch (const EIdClearTextBeforeChannel&) {
      if (secure != nullptr)
        secure->ClearInput = nullptr;
      // Nothing that comes after such bytes can be trusted to be in step.
      try {
        CloseConnection();
      } catch (...) {
      }
      throw;
    } catch (...) {
      if (secure != nullptr)
        secure->ClearInput = nullptr;
      throw;
    }
    if (secure != nullptr)
      secure->ClearInput = nullptr;
  } else {
    if (intercept != nullptr)
      intercept->HookConnect(SocketHandle.get());
    SetupWaiting = "SOCKS server did not answer";
    NegotiateSocks(*this, *FSocksInfo, Host, Port);
  }
}

void TIdTCPClient::ConnectSocket() {
  SocketHandle->IP = BoundIP;
  // The local port is chosen by the connect, not by the bind: a port taken
  // at bind time stays reserved for every destination while the closed
  // connection waits out TIME_WAIT, and a recorder making a connection per
  // second would drain the port range. Best effort: older kernels lack it.
  const int32_t on = 1;
  ProcessStack->SockSetOption(SocketHandle->OsSocket(), Winsock::BIND_PORT_AT_CONNECT_LEVEL,
                              Winsock::BIND_PORT_AT_CONNECT, &on, static_cast<int32_t>(sizeof(on)));
  SocketHandle->BindLocal();

  const bool viaProxy = FSocksInfo->Version != svNoSocks;
  const std::string& targetHost = viaProxy ? FSocksInfo->Host : Host;
  const int32_t targetPort = viaProxy ? FSocksInfo->Port : Port;
  if (!TIdStack::IsDottedQuad(targetHost))
    NotifyStatus(stResolving, {targetHost});
  // The lookup counts against the transfer's and the set-up's deadlines like
  // every wait after it.
  int32_t lookupLimit = TransferTimeLeft();
  if (SetupDeadlineNs() != 0) {
    const int32_t setupLeft = std::max<int32_t>(IdMsUntil(SetupDeadlineNs()), 1);
    if (lookupLimit == WaitForever || setupLeft < lookupLimit)
      lookupLimit = setupLeft;
  }
  SocketHandle->SetRemote(HostToAddressWithin(*ProcessStack, targetHost, lookupLimit), targetPort);

  if (!UseNagle) {
    const int32_t on = 1;
    SocketHandle->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, &on, static_cast<int32_t>(sizeof(on)));
  }

  NotifyStatus(stConnecting, {SocketHandle->RemoteIP()});
  const int32_t left = TransferTimeLeft();
  // Resolving the name took its share of the set-up's time already.
  const int32_t setupLeft =
      SetupDeadlineNs() != 0 ? std::max<int32_t>(IdMsUntil(SetupDeadlineNs()), 1) : ConnectTimeout;
  const bool untilDeadline = left != WaitForever && (setupLeft <= 0 || left < setupLeft);
  if (untilDeadline)
    ConnectWithTimeout(left, true);
  else if (setupLeft > 0)
    ConnectWithTimeout(setupLeft, false);
  else
    ProcessStack->CheckResult(SocketHandle->ConnectToRemote(AF_INET));
}

namespace {

void SetBlocking(TSocket ASocket, bool ABlocking) {
  ProcessStack->CheckResult(ProcessStack->SockSetBlocking(ASocket, ABlocking));
}

// The outcome of a connect that finished in the background, as a socket error
// code (0: connected).
int32_t PendingConnectError(TSocket ASocket) {
  int32_t error = 0;
  int32_t length = sizeof(error);
  ProcessStack->CheckResult(
      ProcessStack->SockGetOption(ASocket, SOL_SOCKET, SO_ERROR, &error, length));
  return error;
}

} // namespace

// The connect runs in the background while one readiness wait bounds it: the
// socket turns writable once connected and lands in the error list once
// refused. Either way the socket is blocking again afterwards, as every read
// and write of the connection expects; on failure it is closed by the caller.
void TIdTCPClient::ConnectWithTimeout(int32_t ATimeOut, bool AUntilDeadline) {
  const TSocket socket = SocketHandle->OsSocket();
  SetBlocking(socket, false);
  const int32_t result = SocketHandle->ConnectToRemote(AF_INET);
  if (ProcessStack->CheckResult(result, {WSAEWOULDBLOCK, WSAEINPROGRESS})) {
    TList writable;
    TList failed;
    writable.Add(SocketToListItem(socket));
    failed.Add(SocketToListItem(socket));
    const int32_t ready = ProcessStack->SockSelect(nullptr, &writable, &failed, ATimeOut);
    ProcessStack->CheckResult(ready);
    if (ready == 0 && AUntilDeadline)
      RaiseTransferTimeout();
    if (ready == 0)
      ProcessStack->RaiseErrorCode(WSAETIMEDOUT);
    const int32_t error = PendingConnectError(socket);
    if (error != 0)
      ProcessStack->RaiseErrorCode(error);
    if (failed.Count() > 0)
      ProcessStack->RaiseErrorCode(WSAENOTCONN);
    // A connect that finished in the background has not read its addresses yet.
    SocketHandle->ReadLocalBinding();
    SocketHandle->ReadRemoteBinding();
  }
  SetBlocking(socket, true);
}

std::string TIdTCPClient::OpenAndReadAll() {
  OpenConnection();
  std::string result;
  try {
    result = ReadUntilClosed();
  } catch (...) {
    try {
      CloseConnection();
    } catch (...) {
    }
    throw;
  }
  CloseConnection();
  return result;
}
