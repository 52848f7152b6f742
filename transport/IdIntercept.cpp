/*
 * Default hooks of an intercept: connecting and disconnecting set and clear the socket handle,
 * while the data hooks do nothing.
 */
#include "transport/IdIntercept.h"

void TIdConnectionIntercept::HookConnect(TIdSocketHandle* ASocket) {
  // Stored first so that an OnConnect handler can already use the socket.
  SocketHandle = ASocket;
  if (OnConnect)
    OnConnect(this);
}

void TIdConnectionIntercept::HookDataReceived(void* /*ABuffer*/, int32_t /*AByteCount*/) {}

void TIdConnectionIntercept::HookDataSent(const void* /*ABuffer*/, int32_t /*AByteCount*/) {}

void TIdConnectionIntercept::HookDisconnect() {
  SocketHandle = nullptr;
}

int32_t TIdConnectionIntercept::HookReceive(void* /*ABuffer*/, int32_t /*ABufferSize*/) {
  return 0;
}

int32_t TIdConnectionIntercept::HookSend(const void* /*ABuffer*/, int32_t /*AByteCount*/) {
  return 0;
}
