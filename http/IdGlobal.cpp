#include "http/IdGlobal.h"

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#endif

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

// ---------------------------------------------------------------- text

int FindPosition(std::string_view Sub, std::string_view Text) {
  // Texts here are UTF-8 or plain ASCII protocol text, where a byte search
  // cannot match in the middle of a character that matters (names,
  // delimiters and digits are ASCII), so no multibyte-aware variant is needed.
  if (Sub.empty())
    return 0;
  size_t p = Text.find(Sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

std::string TakeToken(std::string& Input, std::string_view Delimiter, bool Delete) {
  int p = FindPosition(Delimiter, Input);
  if (p == 0) {
    if (!Delete)
      return Input;
    std::string all = std::move(Input);
    Input.clear();
    return all;
  }
  std::string token = Input.substr(0, static_cast<size_t>(p - 1));
  if (Delete)
    Input.erase(0, static_cast<size_t>(p - 1) + Delimiter.size());
  return token;
}

namespace {

template <typename Range>
int IndexIn(std::string_view Text, const Range& List, bool CaseSensitive) {
  int i = 0;
  for (const std::string& entry : List) {
    if (CaseSensitive ? Text == entry : SameText(Text, entry))
      return i;
    ++i;
  }
  return -1;
}

} // namespace

int IndexOfText(std::string_view Text, std::span<const std::string> List, bool CaseSensitive) {
  return IndexIn(Text, List, CaseSensitive);
}

int IndexOfText(std::string_view Text, std::initializer_list<std::string> List,
                bool CaseSensitive) {
  return IndexIn(Text, List, CaseSensitive);
}

int FindLast(std::string_view Sub, std::string_view Text, int Start) {
  const int64_t textLength = static_cast<int64_t>(Text.size());
  const int64_t subLength = static_cast<int64_t>(Sub.size());
  int64_t i = Start == -1 ? textLength : Start;
  i = SmallerOf(i, textLength - subLength + 1);
  for (; i >= 1; --i)
    if (SameText(Text.substr(static_cast<size_t>(i - 1), Sub.size()), Sub))
      return static_cast<int>(i);
  return 0;
}

namespace {
// Dynamic initialisation of this object runs on the thread that loads the
// program (the main thread) before main; IsMainThread compares against it.
const std::thread::id MainThreadId = std::this_thread::get_id();
} // namespace

bool IsMainThread() {
  return std::this_thread::get_id() == MainThreadId;
}

// ---------------------------------------------------------------- dates

namespace {

const std::array<std::string, 7> DayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const std::array<std::string, 12> MonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Two-digit years up to 79 are this century, 80 to 99 the last one.
constexpr int CenturyPivot = 80;

int NameIndex(std::string_view Text, std::span<const std::string> Table) {
  // Longer texts cannot match; upper-casing them would only cost.
  if (Text.size() != 3)
    return 0;
  std::string upper(Text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return IndexOfText(upper, Table, true) + 1;
}

void DropLeadingBlanks(std::string& S) {
  size_t b = 0;
  while (b < S.size() && static_cast<unsigned char>(S[b]) <= ' ')
    ++b;
  S.erase(0, b);
}

void DropBlanksAtBothEnds(std::string& S) {
  size_t e = S.size();
  while (e > 0 && static_cast<unsigned char>(S[e - 1]) <= ' ')
    --e;
  S.resize(e);
  DropLeadingBlanks(S);
}

int ExpandYear(int Year) {
  if (Year < CenturyPivot)
    return Year + 2000;
  if (Year < 100)
    return Year + 1900;
  return Year;
}

// A decimal number, or Default for anything else (the runtime's conversion
// would also take "$" hexadecimal, which no date writes).
int DecimalOr(const std::string& Token, int Default) {
  return Token.find('$') == std::string::npos ? StrToIntDef(Token, Default) : Default;
}

// "08:49:37" or "08:49": each piece that is not a number counts as 0.
bool AddTimeOfDay(std::string Time, TDateTime& R) {
  int hour = DecimalOr(TakeToken(Time, ":"), 0);
  int minute = DecimalOr(TakeToken(Time, ":"), 0);
  int second = DecimalOr(TakeToken(Time, " "), 0);
  TDateTime t;
  if (!TryEncodeTime(hour, minute, second, 0, t))
    return false;
  R += t;
  return true;
}

// "06 Nov 1994 08:49:37 GMT" after the weekday: the day is 1 and the year
// 1900 when they are not numbers, the time is optional. On failure Text holds
// what was consumed so far.
bool ParseDayMonthYear(std::string& Text, TDateTime& R) {
  int day = DecimalOr(TakeToken(Text, " "), 1);
  DropLeadingBlanks(Text);
  int month = MonthNameIndex(TakeToken(Text, " "));
  DropLeadingBlanks(Text);
  // The year travels as a 16-bit unsigned value.
  int year = ExpandYear(static_cast<uint16_t>(DecimalOr(TakeToken(Text, " "), 1900)));
  if (!TryEncodeDate(year, month, day, R))
    return false;
  DropLeadingBlanks(Text);
  if (FindPosition(":", Text) > 0 && !AddTimeOfDay(TakeToken(Text, " "), R))
    return false;
  DropLeadingBlanks(Text);
  return true;
}

bool AllDigits(std::string_view S) {
  if (S.empty())
    return false;
  for (char c : S)
    if (!IsDigitChar(c))
      return false;
  return true;
}

bool IsClockTime(std::string_view S) {
  return S.size() >= 3 && IsDigitChar(S.front()) && IsDigitChar(S.back()) &&
         S.find(':') != std::string_view::npos;
}

// The obsolete RFC 850 layout after the weekday: "06-Nov-94 08:49:37 GMT".
bool ParseRfc850(std::string& Text, TDateTime& R) {
  std::string date = TakeToken(Text, " ");
  std::string day = TakeToken(date, "-");
  std::string month = TakeToken(date, "-");
  if (!AllDigits(day) || day.size() > 2 || !AllDigits(date) || date.size() > 4)
    return false;
  int year = ExpandYear(std::atoi(date.c_str()));
  if (!TryEncodeDate(year, MonthNameIndex(month), std::atoi(day.c_str()), R))
    return false;
  DropLeadingBlanks(Text);
  if (!IsClockTime(Text.substr(0, Text.find(' '))) || !AddTimeOfDay(TakeToken(Text, " "), R))
    return false;
  DropLeadingBlanks(Text);
  return true;
}

// The asctime layout after the weekday: "Nov  6 08:49:37 1994", always UTC.
bool ParseAsctime(std::string& Text, TDateTime& R) {
  int month = MonthNameIndex(TakeToken(Text, " "));
  DropLeadingBlanks(Text);
  std::string day = TakeToken(Text, " ");
  DropLeadingBlanks(Text);
  std::string time = TakeToken(Text, " ");
  DropLeadingBlanks(Text);
  std::string year = TakeToken(Text, " ");
  if (month == 0 || !AllDigits(day) || day.size() > 2 || !IsClockTime(time) || !AllDigits(year) ||
      year.size() != 4)
    return false;
  if (!TryEncodeDate(std::atoi(year.c_str()), month, std::atoi(day.c_str()), R) ||
      !AddTimeOfDay(time, R))
    return false;
  DropLeadingBlanks(Text);
  return true;
}

} // namespace

int DayNameIndex(std::string_view Text) {
  return NameIndex(Text, DayNames);
}

int MonthNameIndex(std::string_view Text) {
  return NameIndex(Text, MonthNames);
}

TDateTime ParseHttpDateText(std::string& Text) {
  DropBlanksAtBothEnds(Text);
  if (Text.empty())
    return 0;
  if (DayNameIndex(std::string_view(Text).substr(0, 3)) != 0)
    TakeToken(Text, " ");
  // The older layouts are tried only where the main one fails, so every text
  // the main layout reads keeps its meaning.
  const std::string afterWeekday = Text;
  TDateTime r = 0;
  if (ParseDayMonthYear(Text, r))
    return r;
  for (auto parse : {ParseRfc850, ParseAsctime}) {
    std::string rest = afterWeekday;
    r = 0;
    if (parse(rest, r)) {
      Text = std::move(rest);
      return r;
    }
  }
  return 0;
}

TDateTime ParseZoneOffset(std::string_view Text) {
  std::string s(Text.substr(0, 5));
  DropBlanksAtBothEnds(s);
  if (s.empty() || (s[0] != '+' && s[0] != '-'))
    return 0;
  int32_t hours, minutes;
  TDateTime r;
  if (!TryStrToInt(Copy(s, 2, 2), hours) || !TryStrToInt(Copy(s, 4, 2), minutes) ||
      !TryEncodeTime(hours, minutes, 0, 0, r))
    return 0;
  return s[0] == '-' ? -r : r;
}

namespace {

std::mutex OffsetSourceLock;
TUtcOffsetSource OffsetSource;

#ifdef _WIN32

// The zone's own rules for that moment, daylight saving included: what the
// system makes of that UTC time as local time, minus the UTC time.
TDateTime SystemUtcOffsetAt(time_t Moment) {
  TIME_ZONE_INFORMATION zone;
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID)
    throw EIdFailedToRetreiveTimeZoneInfo();
  // File times count 100 ns steps from 1601; the epoch is 11644473600 s later.
  constexpr int64_t Ticks = 10000000;
  const int64_t utcTicks = (static_cast<int64_t>(Moment) + 11644473600LL) * Ticks;
  FILETIME utcFile{static_cast<DWORD>(utcTicks), static_cast<DWORD>(utcTicks >> 32)};
  SYSTEMTIME utc, local;
  FILETIME localFile;
  if (utcTicks < 0 || !FileTimeToSystemTime(&utcFile, &utc) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile))
    throw EIdFailedToRetreiveTimeZoneInfo();
  const int64_t localTicks = static_cast<int64_t>(
      (static_cast<uint64_t>(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime);
  return static_cast<TDateTime>((localTicks - utcTicks) / Ticks) / SecsPerDay;
}

#else

// tzset looks at the zone file on every call; every answer converts three
// dates, so the zone is read again only when TZ itself has changed.
void ReloadZoneIfChanged() {
  static std::mutex lock;
  static bool loaded = false;
  static std::string lastTz;
  const char* tz = std::getenv("TZ");
  const std::string current = tz ? std::string("=") + tz : std::string();
  std::lock_guard<std::mutex> guard(lock);
  if (loaded && current == lastTz)
    return;
  tzset();
  loaded = true;
  lastTz = current;
}

TDateTime SystemUtcOffsetAt(time_t Moment) {
  ReloadZoneIfChanged();
  struct tm local;
  if (localtime_r(&Moment, &local) == nullptr)
    throw EIdFailedToRetreiveTimeZoneInfo();
  // tm_gmtoff already includes daylight saving when it is in force.
  // Zones may lie a whole day (and more) from UTC, which no time of day can
  // express: the offset is converted as a plain fraction of a day.
  return static_cast<TDateTime>(local.tm_gmtoff) / SecsPerDay;
}

#endif

} // namespace

TDateTime LocalUtcOffsetAt(time_t Moment) {
  TUtcOffsetSource source;
  {
    std::lock_guard<std::mutex> guard(OffsetSourceLock);
    source = OffsetSource;
  }
  return source ? source(Moment) : SystemUtcOffsetAt(Moment);
}

void SetUtcOffsetSource(TUtcOffsetSource Source) {
  std::lock_guard<std::mutex> guard(OffsetSourceLock);
  OffsetSource = std::move(Source);
}

TDateTime LocalUtcOffset() {
  return LocalUtcOffsetAt(time(nullptr));
}

TDateTime HttpDateToLocal(const std::string& Text) {
  std::string rest = Text;
  TDateTime r = ParseHttpDateText(rest);
  TDateTime offset = rest.size() >= 5 ? ParseZoneOffset(rest) : 0;
  return r - offset + LocalUtcOffset();
}
