// Colours and fonts of the window layer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Classes.h"

// A plain colour is 0x00BBGGRR. A system colour has the top byte set and names
// an element of the desktop's colour scheme; the backend resolves it.
using TColor = int32_t;

constexpr TColor SystemColor(int Element) {
  return static_cast<TColor>(0xFF000000u | static_cast<uint32_t>(Element));
}
constexpr bool IsSystemColor(TColor Color) {
  return (static_cast<uint32_t>(Color) >> 24) == 0xFF;
}

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x800000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clWhite = 0xFFFFFF;

constexpr TColor clWindow = SystemColor(5);
constexpr TColor clWindowText = SystemColor(8);
constexpr TColor clHighlight = SystemColor(13);
constexpr TColor clHighlightText = SystemColor(14);
constexpr TColor clBtnFace = SystemColor(15);
constexpr TColor clBtnText = SystemColor(18);

using TFontCharset = uint8_t;
constexpr TFontCharset ANSI_CHARSET = 0;
constexpr TFontCharset DEFAULT_CHARSET = 1;
constexpr TFontCharset GB2312_CHARSET = 134;
constexpr TFontCharset CHINESEBIG5_CHARSET = 136;

enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
// A set of TFontStyle values; 0 is the empty set.
using TFontStyles = uint8_t;

// A font description. Height below zero is the character height in pixels
// (without internal leading), above zero the cell height; Size is in points at
// the font's PixelsPerInch. Every change is announced through OnChange.
class TFont : public TPersistent {
public:
  TFont() = default;

  TFontCharset Charset() const { return FCharset; }
  void SetCharset(TFontCharset Value);
  TColor Color() const { return FColor; }
  void SetColor(TColor Value);
  int Height() const { return FHeight; }
  void SetHeight(int Value);
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value);
  TFontStyles Style() const { return FStyle; }
  void SetStyle(TFontStyles Value);
  int Size() const;
  void SetSize(int Points);

  int PixelsPerInch = 96;
  TNotifyEvent OnChange;

  void Assign(TPersistent* Source) override;

private:
  void Changed();

  TFontCharset FCharset = DEFAULT_CHARSET;
  TColor FColor = clWindowText;
  int FHeight = -12;
  std::string FName = "Sans Serif";
  TFontStyles FStyle = 0;
};
