#include "transport/IdTCPClient.h"

#include "stack/IdResolveWithin.h"
#include "stack/IdStack.h"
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
      NegotiateSocks(*this, *FSocksInfo, Host, Port);
    } catch (...) {
      SetInterceptEnabled(true);
      throw;
    }
    SetInterceptEnabled(true);
    if (auto* secure = dynamic_cast<TIdSSLConnectionIntercept*>(intercept)) {
      secure->PeerHost = Host;
      secure->ConnectTimeout = ConnectTimeout;
      secure->ReadTimeout = ReadTimeout;
    }
    intercept->HookConnect(SocketHandle.get());
  } else {
    if (intercept != nullptr)
      intercept->HookConnect(SocketHandle.get());
    NegotiateSocks(*this, *FSocksInfo, Host, Port);
  }
  NotifyStatus(stConnected, {SocketHandle->RemoteIP()});
  FireConnected();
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
  // The lookup counts against the transfer's deadline like every wait after it.
  SocketHandle->SetRemote(HostToAddressWithin(*ProcessStack, targetHost, TransferTimeLeft()),
                          targetPort);

  if (!UseNagle) {
    const int32_t on = 1;
    SocketHandle->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, &on, static_cast<int32_t>(sizeof(on)));
  }

  NotifyStatus(stConnecting, {SocketHandle->RemoteIP()});
  const int32_t left = TransferTimeLeft();
  const bool untilDeadline = left != WaitForever && (ConnectTimeout <= 0 || left < ConnectTimeout);
  if (untilDeadline)
    ConnectWithTimeout(left, true);
  else if (ConnectTimeout > 0)
    ConnectWithTimeout(ConnectTimeout, false);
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
