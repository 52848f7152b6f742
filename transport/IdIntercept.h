// A connection's intercept: consulted after the connect, at every receive and
// send, after each of them, and at the close. Through HandlesReceive and
// HandlesSend it can take over the traffic (a secure channel, for instance);
// otherwise it only watches. It is referenced by connections, never owned.
#pragma once

#include <cstdint>

#include "transport/IdBaseComponent.h"

class TIdSocketHandle;

class TIdConnectionIntercept : public TIdBaseComponent {
public:
  explicit TIdConnectionIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

  // The connected socket, between HookConnect and HookDisconnect; not owned.
  TIdSocketHandle* SocketHandle = nullptr;
  TNotifyEvent OnConnect;
  // Set by the connection before each HookSend: more bytes follow at once, so
  // an intercept that carries the traffic may hold these back and send them
  // together with the rest (one record and one segment instead of several).
  bool MoreToFollow = false;
  // Set by the connection before each hook that may wait on the socket: the
  // moment (IdSteadyNowNs) its running exchange must be over by, 0 when none
  // runs. An intercept that waits on the socket by itself ends the wait there
  // and raises EIdTransferTimeout; the connection closes and reports it.
  int64_t TransferDeadlineNs = 0;
  // Set by the connection before each HookReceive: bytes the caller is sure
  // to read from this receive on (the rest of a body of known length), 0 when
  // it cannot say. An intercept may let a wait for the socket end only once a
  // good part of them can be there.
  int64_t ExpectedBytes = 0;
  // HookReceive waits for the socket by itself, within ReadTimeout (its own
  // copy) and TransferDeadlineNs: during a known-length read the connection
  // then calls it without waiting for the socket first.
  bool WaitsForInput = false;
  bool HandlesReceive = false;
  bool HandlesSend = false;

  // Stores the handle, then fires OnConnect with the intercept as sender.
  virtual void HookConnect(TIdSocketHandle* ASocket);
  // The bytes just received (count 0 included: the peer's close).
  virtual void HookDataReceived(void* ABuffer, int32_t AByteCount);
  // The range a send was asked to send, not only what it took.
  virtual void HookDataSent(const void* ABuffer, int32_t AByteCount);
  virtual void HookDisconnect();
  // In place of the socket receive: bytes placed at the start of the area,
  // 0 for the peer's close, -1 (SOCKET_ERROR) for a failure.
  virtual int32_t HookReceive(void* ABuffer, int32_t ABufferSize);
  // In place of the socket send: bytes taken, 0 for a close, -1 for a failure.
  virtual int32_t HookSend(const void* ABuffer, int32_t AByteCount);
  // True when the intercept holds received bytes of its own that HookReceive
  // can hand out without the socket turning readable again.
  virtual bool HasPendingInput() { return false; }
};
