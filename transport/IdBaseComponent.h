// The common root of every network component: coders, intercepts, the
// anti-freeze and the components that talk to the network.
#pragma once

#include "platform/rtl/Classes.h"

class TIdBaseComponent : public TComponent {
public:
  explicit TIdBaseComponent(TComponent* AOwner) : TComponent(AOwner) {}
};
