// The lines of a message header block: "Name: value" lines and the folded
// continuation lines below them. Lookup ignores case; reading a value joins
// its continuation lines; setting a value folds it to a column limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

// Defaults of a new header list.
inline constexpr const char IdDefaultHeaderSeparator[] = ": ";
inline constexpr int32_t IdDefaultFoldWidth = 78;

// What a folded line is broken with, and the characters it may be broken at.
inline constexpr std::string_view IdFoldBreakText = "\r\n ";
inline constexpr std::string_view IdFoldBreakChars = "\t ";

// A string list whose entries are header lines. The list operations are the
// string list's own (insertion order, duplicates kept, 0-based indexes); the
// header operations below work on the first line whose name matches.
class TIdHeaderList : public TStringList {
public:
  TIdHeaderList() = default;

  // Put between name and value when a header is set; with its trailing
  // blanks removed (":") it is what ends a line's name.
  std::string HeaderSeparator = IdDefaultHeaderSeparator;
  // Reading a value appends the continuation lines that follow its line.
  bool JoinContinuations = true;
  // Setting a value drops its old continuation lines and folds the new line.
  bool FoldValues = true;
  // Column limit for folding.
  int32_t FoldWidth = IdDefaultFoldWidth;

  // Index of the first line whose name equals AName ignoring case, -1 if none.
  int IndexOfHeader(std::string_view AName) const;
  // The text before the first separator, untrimmed; empty without a separator.
  std::string HeaderNameAt(int AIndex) const;
  // The value of the line at AIndex (continuations joined when
  // JoinContinuations), leading blanks removed; empty for a negative index.
  std::string HeaderValueAt(int AIndex) const;
  // Empty when the header is absent.
  std::string GetHeaderValue(std::string_view AName) const;
  // Replaces the first line of the header (appends one when absent); an
  // empty value deletes the first line instead.
  void SetHeaderValue(const std::string& AName, const std::string& AValue);
  // Deletes the continuation lines directly below AIndex.
  void DeleteContinuations(int AIndex);
  // ALine folded to FoldWidth and cut into lines, trailing blanks removed.
  std::unique_ptr<TStringList> SplitFolded(const std::string& ALine) const;
  // Replaces the entry at AIndex by the folded lines of ALine.
  void PutFolded(const std::string& ALine, int AIndex);
};

// Inserts ABreakText at break characters (or after a break text already in
// AText) so that lines keep within AColumnLimit where that is possible: a
// word longer than the limit is never split and a quoted stretch is never cut.
std::string FoldText(std::string_view AText, std::string_view ABreakText,
                     std::string_view ABreakChars, int32_t AColumnLimit);
