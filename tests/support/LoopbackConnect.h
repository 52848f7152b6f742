// Opens a TIdTCPConnection's socket to 127.0.0.1 directly through its socket
// handle, for tests that run below the client connect (no resolving, no SOCKS,
// no status notifications, no OnConnected).
//
//   TIdTCPConnection conn(nullptr);
//   testsupport::ConnectLoopback(conn, server.Port());
//
// Raises EIdSocketError when the connect fails. With AWithIntercept the
// intercept's HookConnect runs afterwards, as a client connect would do it.
#pragma once

#include "stack/IdStack.h"
#include "transport/IdTCPConnection.h"

namespace testsupport {

inline void ConnectLoopback(TIdTCPConnection& AConnection, int APort, bool AWithIntercept = false) {
  AConnection.ResetForConnect();
  TIdSocketHandle& handle = *AConnection.SocketHandle;
  handle.OpenOsSocket(SOCK_STREAM, 0);
  handle.SetRemote("127.0.0.1", APort);
  ProcessStack->CheckResult(handle.ConnectToRemote(AF_INET));
  if (AWithIntercept && AConnection.InterceptEnabled() && AConnection.Intercept() != nullptr)
    AConnection.Intercept()->HookConnect(&handle);
}

} // namespace testsupport
