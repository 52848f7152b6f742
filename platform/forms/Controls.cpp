/*
 * Setters store the new value before telling the peer, so a control without one simply keeps its
 * state until AttachPeer triggers an update.
 */
#include "platform/forms/Controls.h"

#include "platform/forms/Backend.h"

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

// Out of line so the peer's type is complete where it is destroyed.
TControl::~TControl() = default;

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  if (ALeft == FLeft && ATop == FTop && AWidth == FWidth && AHeight == FHeight)
    return;
  FLeft = ALeft;
  FTop = ATop;
  FWidth = AWidth;
  FHeight = AHeight;
  Changed();
}

void TControl::SetCaption(const std::string& Value) {
  if (Value == FCaption)
    return;
  FCaption = Value;
  Changed();
}

void TControl::SetVisible(bool Value) {
  // Unlike the other setters, this has no equality check, so a repeated Show still reaches the
  // peer.
  FVisible = Value;
  if (FPeer)
    FPeer->SetVisible(Value);
}

void TControl::Loaded() {
  TComponent::Loaded();
  Changed();
}

void TControl::Changed() {
  if (FPeer)
    FPeer->Update();
}

void TControl::AttachPeer(std::unique_ptr<forms_detail::TControlPeer> APeer) {
  FPeer = std::move(APeer);
  Changed();
}

void TControl::ReleasePeer() {
  FPeer.reset();
}

// Writes the fields directly, because SetBounds would call Changed and make the peer update again.
void forms_detail::TControlPeer::StoreSize(TControl& Control, int Width, int Height) {
  Control.FWidth = Width;
  Control.FHeight = Height;
}
