// Plain functions every network class leans on: the position search and the
// cut-at-delimiter step most parsing is built from, small text, number and
// thread tests, and HTTP dates converted to local time. No objects, no state
// beyond the main thread's identity recorded at start-up.
#pragma once

#include <functional>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"
#include "transport/IdException.h"

inline constexpr const char RSFailedTimeZoneInfo[] =
    "Failed attempting to retrieve time zone information.";

class EIdFailedToRetreiveTimeZoneInfo : public EIdException {
public:
  EIdFailedToRetreiveTimeZoneInfo() : EIdException(RSFailedTimeZoneInfo) {}
  using EIdException::EIdException;
};

// ---------------------------------------------------------------- text

// 1-based position of the first Sub in Text, 0 when there is none (an empty
// Sub is never found). A plain byte search: NUL bytes are ordinary bytes.
int FindPosition(std::string_view Sub, std::string_view Text);

// The text before the first Delimiter. With Delete, Input loses that text and
// the delimiter; without a delimiter in it, the whole Input is the result and
// Delete empties it. Never raises.
std::string TakeToken(std::string& Input, std::string_view Delimiter, bool Delete = true);

// 0-based index of the first entry equal to Text (exact bytes when
// CaseSensitive, else ignoring ASCII case), -1 when none.
int IndexOfText(std::string_view Text, std::span<const std::string> List, bool CaseSensitive);
int IndexOfText(std::string_view Text, std::initializer_list<std::string> List, bool CaseSensitive);

// 1-based position of the last Sub that begins at or before Start (-1: the
// end of Text), ignoring ASCII case; 0 when none.
int FindLast(std::string_view Sub, std::string_view Text, int Start = -1);

// The value of a hexadecimal digit of either case; -1 for anything else.
constexpr int HexDigitValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

constexpr bool IsDigitChar(char C) {
  return C >= '0' && C <= '9';
}

// True on the thread that started the process (recorded by a static
// initialiser, so before main runs).
bool IsMainThread();

// The smaller of two integers (B when B < A, else A).
constexpr int64_t SmallerOf(int64_t A, int64_t B) {
  return B < A ? B : A;
}

// ---------------------------------------------------------------- dates

// 1..7 for SUN..SAT and 1..12 for JAN..DEC, ignoring case; 0 for anything
// else (only whole three-letter names match: "Sunday" is 0).
int DayNameIndex(std::string_view Text);
int MonthNameIndex(std::string_view Text);

// Reads "Sun, 06 Nov 1994 08:49:37 GMT" (weekday, time and seconds optional,
// two- or four-digit year), and also "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994". Returns the date and time as written (no zone
// applied), 0 for a text that is not a date; Text keeps what followed the
// time, normally the zone.
TDateTime ParseHttpDateText(std::string& Text);

// "+HHMM" / "-HHMM" at the start of Text as a signed TDateTime; 0 otherwise.
TDateTime ParseZoneOffset(std::string_view Text);

// Local time minus UTC now (daylight saving included), east positive:
// UTC+8 gives 8/24. Raises EIdFailedToRetreiveTimeZoneInfo.
TDateTime LocalUtcOffset();
// The same at a given moment (seconds since the epoch).
TDateTime LocalUtcOffsetAt(time_t Moment);
// Where the offsets come from instead of the system's zone (empty: the
// system's again). Tests set zones this way where the system has no TZ
// variable to set.
using TUtcOffsetSource = std::function<TDateTime(time_t Moment)>;
void SetUtcOffsetSource(TUtcOffsetSource Source);

// An HTTP header date as local time. A zone other than +HHMM/-HHMM (GMT, UT,
// EST...) counts as UTC; a text that is not a date gives LocalUtcOffset().
TDateTime HttpDateToLocal(const std::string& Text);
