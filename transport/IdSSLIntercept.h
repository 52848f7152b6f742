// The intercept a secure URL needs: it claims both directions of the traffic.
// It carries no channel of its own; a subclass that runs one overrides the
// hooks and works over SocketHandle.
#pragma once

#include <cstdint>
#include <string>

#include "transport/IdIntercept.h"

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
};
