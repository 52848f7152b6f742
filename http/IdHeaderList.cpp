#include "http/IdHeaderList.h"

#include <algorithm>
#include <array>

#include "http/IdGlobal.h"

namespace {

// Control characters and space: what trimming removes.
constexpr bool IsBlank(char C) {
  return static_cast<unsigned char>(C) < 33;
}

constexpr bool IsContinuationLine(std::string_view Line) {
  return !Line.empty() && (Line[0] == ' ' || Line[0] == '\t');
}

std::string_view TrimRightView(std::string_view S) {
  while (!S.empty() && IsBlank(S.back()))
    S.remove_suffix(1);
  return S;
}

std::string_view TrimLeftView(std::string_view S) {
  while (!S.empty() && IsBlank(S.front()))
    S.remove_prefix(1);
  return S;
}

// Length of the name of Line: everything before the first Separator, 0 when
// the separator does not occur.
size_t NameLength(std::string_view Line, std::string_view Separator) {
  int p = FindPosition(Separator, Line);
  return p > 0 ? static_cast<size_t>(p - 1) : 0;
}

} // namespace

int TIdHeaderList::IndexOfHeader(std::string_view AName) const {
  const std::string_view sep = TrimRightView(HeaderSeparator);
  const int n = Count();
  if (sep.empty()) // no line has a name then
    return AName.empty() && n > 0 ? 0 : -1;
  const size_t len = AName.size();
  for (int i = 0; i < n; ++i) {
    std::string_view line = At(i);
    if (len == 0) {
      // A line without a separator has an empty name too.
      if (FindPosition(sep, line) <= 1)
        return i;
      continue;
    }
    // Cheap tests first: the separator must stand right after a name of this
    // length, and that must be its first occurrence.
    if (line.size() < len + sep.size() || line.compare(len, sep.size(), sep) != 0)
      continue;
    if (!SameText(line.substr(0, len), AName))
      continue;
    if (static_cast<size_t>(FindPosition(sep, line.substr(0, len + sep.size()))) == len + 1)
      return i;
  }
  return -1;
}

std::string TIdHeaderList::HeaderNameAt(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count())
    Error(AIndex);
  std::string_view line = At(AIndex);
  return std::string(line.substr(0, NameLength(line, TrimRightView(HeaderSeparator))));
}

std::string TIdHeaderList::HeaderValueAt(int AIndex) const {
  if (AIndex < 0)
    return {};
  if (AIndex >= Count())
    Error(AIndex);
  std::string_view line = At(AIndex);
  // Skip the name and the one character after it (the colon).
  const size_t start = NameLength(line, TrimRightView(HeaderSeparator)) + 1;
  std::string value(start < line.size() ? line.substr(start) : std::string_view());
  if (JoinContinuations) {
    const int n = Count();
    for (int i = AIndex + 1; i < n; ++i) {
      std::string_view next = At(i);
      if (!IsContinuationLine(next))
        break;
      if (!value.empty() && value.back() != ' ' && value.back() != '\t')
        value += ' ';
      value += TrimLeftView(next);
    }
  }
  size_t lead = 0;
  while (lead < value.size() && IsBlank(value[lead]))
    ++lead;
  value.erase(0, lead);
  return value;
}

std::string TIdHeaderList::GetHeaderValue(std::string_view AName) const {
  return HeaderValueAt(IndexOfHeader(AName));
}

void TIdHeaderList::SetHeaderValue(const std::string& AName, const std::string& AValue) {
  int i = IndexOfHeader(AName);
  if (AValue.empty()) {
    if (i == -1)
      return;
    if (FoldValues)
      DeleteContinuations(i);
    Delete(i);
    return;
  }
  if (i == -1)
    i = Add(std::string());
  std::string line;
  line.reserve(AName.size() + HeaderSeparator.size() + AValue.size());
  line += AName;
  line += HeaderSeparator;
  line += AValue;
  if (FoldValues) {
    DeleteContinuations(i);
    // Reading trims control bytes where lines join, and one at a fold point
    // would be trimmed off the piece it ends: such a value stays on one line,
    // intact, rather than come back changed (or leave a piece that ends the
    // continuation lines early).
    const bool foldable = std::none_of(AValue.begin(), AValue.end(), [](char C) {
      return static_cast<unsigned char>(C) < 32 && C != '\t';
    });
    if (foldable)
      PutFolded(line, i);
    else
      Put(i, line);
  } else {
    // The old continuation lines stay below the replaced line.
    Put(i, line);
  }
}

void TIdHeaderList::DeleteContinuations(int AIndex) {
  while (AIndex + 1 < Count() && IsContinuationLine(At(AIndex + 1)))
    Delete(AIndex + 1);
}

std::unique_ptr<TStringList> TIdHeaderList::SplitFolded(const std::string& ALine) const {
  auto pieces = std::make_unique<TStringList>();
  const std::string folded = FoldText(ALine, IdFoldBreakText, IdFoldBreakChars, FoldWidth);
  std::string_view rest = folded;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    pieces->Add(std::string(TrimRightView(piece)));
  }
  return pieces;
}

void TIdHeaderList::PutFolded(const std::string& ALine, int AIndex) {
  std::unique_ptr<TStringList> pieces = SplitFolded(ALine);
  const int n = pieces->Count();
  // An empty line folds into no pieces at all; it still replaces the entry.
  Put(AIndex, n > 0 ? pieces->At(n - 1) : std::string());
  for (int i = n - 2; i >= 0; --i)
    Insert(AIndex, pieces->At(i));
}

std::string FoldText(std::string_view AText, std::string_view ABreakText,
                     std::string_view ABreakChars, int32_t AColumnLimit) {
  std::array<bool, 256> isBreakChar{};
  for (char ch : ABreakChars)
    isBreakChar[static_cast<unsigned char>(ch)] = true;
  auto skippable = [&](unsigned char ch) { return isBreakChar[ch] || ch == '\r' || ch == '\n'; };

  // Positions are 1-based, as in the folding rule this follows step by step;
  // byteAt turns them into indexes.
  const int64_t L = static_cast<int64_t>(AText.size());
  const int64_t B = static_cast<int64_t>(ABreakText.size());
  auto byteAt = [&](int64_t pos) { return static_cast<unsigned char>(AText[pos - 1]); };
  auto slice = [&](int64_t from, int64_t to) {
    return AText.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
  };

  std::string result;
  result.reserve(AText.size() + (AColumnLimit > 0 ? AText.size() / AColumnLimit + 1 : 1) * B);
  int64_t p = 1, c = 1, s = 1, k = 0;
  bool quoted = false, existingBreak = false;
  // The text is single-byte or UTF-8 here: no byte is a double-byte lead
  // byte, so every byte is examined on its own.
  while (p <= L) {
    const unsigned char ch = byteAt(p);
    if (B > 0 && ch == static_cast<unsigned char>(ABreakText[0])) {
      if (!quoted) {
        existingBreak = L - p + 1 >= B && SameText(AText.substr(p - 1, B), ABreakText);
        if (existingBreak) {
          p += B - 1;
          k = p;
        }
      }
    } else if (isBreakChar[ch]) {
      if (!quoted)
        k = p;
    } else if (ch == '"') {
      quoted = !quoted;
    }
    ++p;
    ++c;
    if (quoted)
      continue;
    if (!existingBreak && (c <= AColumnLimit || k <= s))
      continue;
    c = p - k;
    result += slice(s, k);
    if (ch != '"')
      while (p <= L && skippable(byteAt(p)))
        ++p;
    // Standing on the last byte, the cut is made but no break is added.
    if (!existingBreak && p < L)
      result += ABreakText;
    ++k;
    s = k;
    existingBreak = false;
  }
  if (s <= L)
    result += AText.substr(static_cast<size_t>(s - 1));
  return result;
}
