/*
 * Font setters fire OnChange only when the value differs, and point sizes are converted to and
 * from the stored pixel height.
 */
#include "platform/forms/Graphics.h"

#include <cmath>

void TFont::Changed() {
  if (OnChange)
    OnChange(this);
}

void TFont::SetCharset(TFontCharset Value) {
  if (FCharset != Value) {
    FCharset = Value;
    Changed();
  }
}

void TFont::SetColor(TColor Value) {
  if (FColor != Value) {
    FColor = Value;
    Changed();
  }
}

void TFont::SetHeight(int Value) {
  if (FHeight != Value) {
    FHeight = Value;
    Changed();
  }
}

void TFont::SetName(const std::string& Value) {
  if (FName != Value) {
    FName = Value;
    Changed();
  }
}

void TFont::SetStyle(TFontStyles Value) {
  if (FStyle != Value) {
    FStyle = Value;
    Changed();
  }
}

int TFont::Size() const {
  // The default height -12 at 96 pixels per inch gives 12 * 72 / 96 = 9 points; a positive cell
  // height comes out negative.
  return static_cast<int>(std::lround(-FHeight * 72.0 / (PixelsPerInch > 0 ? PixelsPerInch : 96)));
}

void TFont::SetSize(int Points) {
  SetHeight(
      -static_cast<int>(std::lround(Points * (PixelsPerInch > 0 ? PixelsPerInch : 96) / 72.0)));
}

void TFont::Assign(TPersistent* Source) {
  auto* Other = dynamic_cast<TFont*>(Source);
  if (Other == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  if (Other == this)
    return;
  FCharset = Other->FCharset;
  FColor = Other->FColor;
  FHeight = Other->FHeight;
  FName = Other->FName;
  FStyle = Other->FStyle;
  PixelsPerInch = Other->PixelsPerInch;
  // The fields were written directly, so OnChange fires once per copy, even when nothing differed;
  // the handler itself is not copied.
  Changed();
}
