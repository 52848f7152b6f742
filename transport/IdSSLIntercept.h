// The intercept a secure URL needs: it claims both directions of the traffic.
// It carries no channel of its own; a subclass that runs one overrides the
// hooks and works over SocketHandle.
#pragma once

#include "transport/IdIntercept.h"

class TIdSSLConnectionIntercept : public TIdConnectionIntercept {
public:
  explicit TIdSSLConnectionIntercept(TComponent* AOwner) : TIdConnectionIntercept(AOwner) {
    HandlesReceive = true;
    HandlesSend = true;
  }
};
