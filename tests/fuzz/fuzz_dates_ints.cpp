// Internet dates and the runtime's integer conversions.
//
// Input: any text; it is read as a date and as an integer.
// Checked beyond crashes: the integer conversions agree with a plain model
// (leading spaces, a sign, decimal digits in range, or "$" and hexadecimal
// digits whose bit pattern fills the result's width), and with each other.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/IdGlobal.h"
#include "platform/rtl/SysUtils.h"
#include "tests/fuzz/support/FuzzCheck.h"

namespace {

// The value S stands for in a result of ABits bits, or none.
std::optional<int64_t> Model(const std::string& S, int ABits) {
  size_t i = S.find_first_not_of(' ');
  if (i == std::string::npos)
    return std::nullopt;
  bool negative = false;
  if (S[i] == '+' || S[i] == '-')
    negative = S[i++] == '-';
  const bool hex = i < S.size() && S[i] == '$';
  if (hex)
    ++i;
  if (i >= S.size())
    return std::nullopt;
  // Magnitude in 128 bits, so no text within the limit below can wrap it.
  unsigned __int128 value = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 70;
  for (; i < S.size(); ++i) {
    const char c = S[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * (hex ? 16 : 10) + digit;
    if (value >= cap)
      return std::nullopt;
  }
  const unsigned __int128 widthMax = (static_cast<unsigned __int128>(1) << ABits) - 1;
  if (hex) {
    if (value > widthMax)
      return std::nullopt;
    // The digits are a bit pattern of the width; a sign negates it in the width.
    uint64_t bits = static_cast<uint64_t>(value);
    if (negative)
      bits = 0 - bits;
    if (ABits == 32)
      return static_cast<int32_t>(static_cast<uint32_t>(bits));
    return static_cast<int64_t>(bits);
  }
  const unsigned __int128 positiveMax = widthMax >> 1;
  if (value > positiveMax + (negative ? 1 : 0))
    return std::nullopt;
  if (negative)
    return static_cast<int64_t>(0 - static_cast<uint64_t>(value));
  return static_cast<int64_t>(value);
}

void CheckIntegers(const std::string& S) {
  const std::optional<int64_t> want32 = Model(S, 32);
  const std::optional<int64_t> want64 = Model(S, 64);
  int32_t got32 = 0;
  int64_t got64 = 0;
  const bool ok32 = TryStrToInt(S, got32);
  const bool ok64 = TryStrToInt64(S, got64);
  FUZZ_FAIL_IF(ok32 != want32.has_value() || (ok32 && got32 != *want32));
  FUZZ_FAIL_IF(ok64 != want64.has_value() || (ok64 && got64 != *want64));
  FUZZ_FAIL_IF(StrToIntDef(S, 7) != (ok32 ? got32 : 7) ||
               StrToInt64Def(S, -7) != (ok64 ? got64 : -7));
  bool raised = false;
  try {
    FUZZ_FAIL_IF(StrToInt(S) != got32);
  } catch (const EConvertError&) {
    raised = true;
  }
  FUZZ_FAIL_IF(raised == ok32);
  raised = false;
  try {
    FUZZ_FAIL_IF(StrToInt64(S) != got64);
  } catch (const EConvertError&) {
    raised = true;
  }
  FUZZ_FAIL_IF(raised == ok64);
}

void CheckDate(const std::string& S) {
  std::string rest = S;
  const TDateTime d = ParseHttpDateText(rest);
  FUZZ_FAIL_IF(!std::isfinite(d) || rest.size() > S.size());
  (void)ParseZoneOffset(S);
  (void)DayNameIndex(S);
  (void)MonthNameIndex(S);
  try {
    FUZZ_FAIL_IF(!std::isfinite(HttpDateToLocal(S)));
  } catch (const Exception&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  CheckIntegers(text);
  CheckDate(text);
  return 0;
}
