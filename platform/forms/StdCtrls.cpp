/*
 * Attaches a label to its owning form and reports AutoSize changes.
 */
#include "platform/forms/StdCtrls.h"

#include "platform/forms/Backend.h"
#include "platform/forms/Forms.h"

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
  FParent = dynamic_cast<TForm*>(AOwner);
  FWidth = 65;
  FHeight = 13;
  FVisible = true;
  // Without a form as owner, or before that form has a peer, none is made here.
  if (FParent != nullptr && FParent->Peer() != nullptr)
    AttachPeer(Backend().CreateLabelPeer(*this, *FParent->Peer()));
}

void TLabel::SetAutoSize(bool Value) {
  if (FAutoSize == Value)
    return;
  FAutoSize = Value;
  Changed();
}
