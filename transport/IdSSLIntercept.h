// The intercept a secure URL needs: it claims both directions of the traffic.
// It carries no channel of its own; a subclass that runs one overrides the
// hooks and works over SocketHandle.
#pragma once

#include <cstdint>
#include <string>

#include "transport/IdBuffer.h"
#include "transport/IdIntercept.h"

// Bytes were waiting in the connection, received in the clear, when the
// secure channel was about to start: a proxy or SOCKS server (or someone on
// the path) sent more than its answer. They are dropped, never taken as the
// server's data, and the connection is closed.
class EIdClearTextBeforeChannel : public EIdTCPConnectionError {
public:
  using EIdTCPConnectionError::EIdTCPConnectionError;
};

class TIdSSLConnectionIntercept : public TIdConnectionIntercept {
public:
  explicit TIdSSLConnectionIntercept(TComponent* AOwner) : TIdConnectionIntercept(AOwner) {
    HandlesReceive = true;
    HandlesSend = true;
  }

  // Filled in by the client before the connect hook: the name the server has
  // to prove it is (the tunnel's target behind an HTTP proxy, not the proxy),
  // and the client's time limits, which bound the channel's own opening too.
  std::string PeerHost;
  int32_t ConnectTimeout = 0;
  int32_t ReadTimeout = 0;
  // The moment (IdSteadyNowNs) the connection's whole set-up must be done by,
  // 0 for none; the handshake ends by it too.
  int64_t ConnectDeadlineNs = 0;
  // The connection's input queue, set by the client while the connect hook
  // runs. The channel reads the socket from where it starts, so anything
  // queued there by then came before it, in the clear.
  TIdBuffer* ClearInput = nullptr;

  // Fires OnConnect (where a proxy tunnel is opened), then refuses whatever
  // the tunnel left in ClearInput: the channel's handshake comes next.
  void HookConnect(TIdSocketHandle* ASocket) override {
    TIdConnectionIntercept::HookConnect(ASocket);
    if (ClearInput != nullptr && ClearInput->Size() > 0) {
      const int64_t count = ClearInput->Size();
      ClearInput->Clear();
      throw EIdClearTextBeforeChannel(
          Format("Secure channel to %s refused: %d bytes arrived in the clear before its "
                 "handshake",
                 {PeerHost, count}));
    }
  }
};
