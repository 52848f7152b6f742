#include "transport/IdAntiFreezeBase.h"

#include "http/IdGlobal.h"
#include "transport/IdLimits.h"

TIdAntiFreezeBase* CurrentAntiFreeze = nullptr;

namespace {
// Our component model marks design mode on the owner that hosts the designer;
// a component made there is in design mode too.
bool InDesignMode(const TComponent* C) {
  return C->InState(csDesigning) || (C->Owner() != nullptr && C->Owner()->InState(csDesigning));
}
} // namespace

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner)
    : TIdBaseComponent(AOwner), IdleTimeOut(IdDefaultIdleTimeOut) {
  if (!InDesignMode(this))
    CurrentAntiFreeze = this;
  else if (CurrentAntiFreeze != nullptr)
    throw EIdMoreThanOneTIdAntiFreeze(RSOnlyOneAntiFreeze);
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  CurrentAntiFreeze = nullptr;
}

void TIdAntiFreezeBase::ProcessIfActive(bool AIdle, bool AForce) {
  TIdAntiFreezeBase* af = CurrentAntiFreeze;
  if (af == nullptr || !IsMainThread())
    return;
  if ((AIdle || !af->OnlyWhenIdle || AForce) && af->Active)
    af->ProcessPending();
}
