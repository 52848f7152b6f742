// The common part of everything that shows on screen: position, size, caption
// and visibility, kept in the object and mirrored to the backend's window.
#pragma once

#include <memory>
#include <string>

#include "platform/rtl/Classes.h"

namespace forms_detail {
class TBackend;
class TControlPeer;
} // namespace forms_detail

class TControl : public TComponent {
public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  int Left() const { return FLeft; }
  int Top() const { return FTop; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetLeft(int Value) { SetBounds(Value, FTop, FWidth, FHeight); }
  void SetTop(int Value) { SetBounds(FLeft, Value, FWidth, FHeight); }
  void SetWidth(int Value) { SetBounds(FLeft, FTop, Value, FHeight); }
  void SetHeight(int Value) { SetBounds(FLeft, FTop, FWidth, Value); }
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

  // Texts are UTF-8.
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& Value);

  bool Visible() const { return FVisible; }
  void SetVisible(bool Value);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }

  // Loading over: the backend gets the properties as stored.
  void Loaded() override;

  // The backend's counterpart, or none (a control without a parent window).
  forms_detail::TControlPeer* Peer() const { return FPeer.get(); }

protected:
  // Hands every stored property to the backend again.
  void Changed();
  void AttachPeer(std::unique_ptr<forms_detail::TControlPeer> APeer);
  void ReleasePeer();
  // The application's backend, started on first use.
  static forms_detail::TBackend& Backend();

  int FLeft = 0;
  int FTop = 0;
  int FWidth = 0;
  int FHeight = 0;
  std::string FCaption;
  bool FVisible = false;

private:
  friend class forms_detail::TControlPeer;
  std::unique_ptr<forms_detail::TControlPeer> FPeer;
};
