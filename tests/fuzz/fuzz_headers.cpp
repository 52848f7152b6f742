// Header lines as an answer brings them: the header list's lookups, the
// header record's reading of known fields, folding, and setting a value.
//
// Input: one byte of choices (fold width), then header lines.
// Checked beyond crashes: folding neither loses nor invents a non-blank byte,
// and a value set with SetHeaderValue reads back the same, except that runs of
// blanks may turn into one space where the line was folded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/IdHeaderInfo.h"
#include "http/IdHeaderList.h"
#include "tests/fuzz/support/FuzzCheck.h"
#include "tests/fuzz/support/InputReader.h"

namespace {

bool IsFoldBlank(char C) {
  return C == ' ' || C == '\t';
}

std::string WithoutFoldBlanks(std::string_view AText) {
  std::string s;
  for (char c : AText)
    if (!IsFoldBlank(c) && c != '\r' && c != '\n')
      s += c;
  return s;
}

// Runs of blanks as one space; the blanks and control bytes that reading a
// value trims at both ends removed.
std::string Normalized(std::string_view AText) {
  while (!AText.empty() && static_cast<unsigned char>(AText.front()) < 33)
    AText.remove_prefix(1);
  while (!AText.empty() && static_cast<unsigned char>(AText.back()) < 33)
    AText.remove_suffix(1);
  std::string s;
  for (char c : AText) {
    if (IsFoldBlank(c)) {
      if (s.empty() || s.back() != ' ')
        s += ' ';
    } else {
      s += c;
    }
  }
  return s;
}

void CheckFold(const std::string& AText, int32_t AWidth) {
  const std::string folded = FoldText(AText, IdFoldBreakText, IdFoldBreakChars, AWidth);
  FUZZ_FAIL_IF(WithoutFoldBlanks(folded) != WithoutFoldBlanks(AText));
}

void CheckSetValue(std::string AValue, int32_t AWidth) {
  // Line breaks and NUL never reach a header value: the client refuses them.
  for (char& c : AValue)
    if (c == '\r' || c == '\n' || c == '\0')
      c = '_';
  TIdHeaderList list;
  list.FoldWidth = AWidth;
  list.Add("Accept: */*");
  list.SetHeaderValue("X-Fuzz", AValue);
  list.Add("Server: after");
  FUZZ_FAIL_IF(Normalized(list.GetHeaderValue("X-Fuzz")) != Normalized(AValue));
  FUZZ_FAIL_IF(list.GetHeaderValue("Server") != "after");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzzsupport::InputReader in(AData, ASize);
  const int32_t width = in.Byte() % 100;
  const std::string text = in.Rest();
  try {
    TIdHeaderList headers;
    headers.SetText(text);
    for (int i = 0; i < headers.Count(); ++i) {
      const std::string name = headers.HeaderNameAt(i);
      (void)headers.HeaderValueAt(i);
      (void)headers.GetHeaderValue(name);
    }
    TIdHeaderInfo info(nullptr);
    info.FromHeaderLines(&headers);

    CheckFold(text, width);
    const size_t firstLine = text.find('\n');
    CheckSetValue(text.substr(0, firstLine), width);
  } catch (const Exception&) {
    // Refusing a header is a correct answer; only crashes and wrong values count.
  }
  return 0;
}
