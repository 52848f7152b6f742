/*
 * Provides text, integer, date and file helpers in which the checking is done once and the
 * variants build on it. Integer parsing goes through ParseInteger, and the raising, defaulting and
 * Try forms differ only in what they do with a failure. Dates are encoded by counting days and
 * decoded from whole milliseconds, so the date and time halves of one value agree. The file calls
 * pass their names through MapPath, which looks up drive letters in a table, before they reach the
 * system. The clock hook and the drive table are the shared state, each behind its own mutex. The
 * file-system half is written twice, once for Windows and once for POSIX.
 */
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef _WIN32
#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#endif

std::string ClassNameOf(const std::type_info& Info) {
  int status = 0;
  // The demangler returns a buffer from malloc, so the pointer must release it with std::free and
  // not delete. On failure the raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(Info.name(), nullptr, nullptr, &status), std::free);
  std::string result = (status == 0 && name) ? name.get() : Info.name();
  // Only the class's own name, without namespaces.
  auto colon = result.rfind("::");
  return colon == std::string::npos ? result : result.substr(colon + 2);
}

// ---------------------------------------------------------------- Format

std::string Format(const std::string& Fmt, std::initializer_list<TFormatArg> Args) {
  std::string out;
  out.reserve(Fmt.size() + 16 * Args.size());
  // Arguments are consumed strictly left to right, one for each %s or %d; %% takes none.
  auto next = Args.begin();
  for (size_t i = 0; i < Fmt.size(); ++i) {
    char c = Fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone % at the end has no kind to read, and this test keeps the ++i below inside the
    // string.
    if (i + 1 >= Fmt.size())
      throw EConvertError("Format '" + Fmt + "' invalid or incompatible with argument");
    char kind = Fmt[++i];
    if (kind == '%') {
      out += '%';
      continue;
    }
    // Widths and flags are not understood: "%5d" fails here because '5' is taken as the kind.
    if ((kind != 's' && kind != 'd') || next == Args.end())
      throw EConvertError("Format '" + Fmt + "' invalid or incompatible with argument");
    const auto& value = next->Value;
    ++next;
    if (kind == 's') {
      if (!std::holds_alternative<std::string>(value))
        throw EConvertError("Format '" + Fmt + "' invalid or incompatible with argument");
      out += std::get<std::string>(value);
    } else {
      if (!std::holds_alternative<int64_t>(value))
        throw EConvertError("Format '" + Fmt + "' invalid or incompatible with argument");
      out += std::to_string(std::get<int64_t>(value));
    }
  }
  return out;
}

// ---------------------------------------------------------------- integers

namespace {

// Parses the integer spellings the runtime accepts; false when the text is
// not one or the value does not fit in [Min, Max]. Hexadecimal values are bit
// patterns: "$FFFFFFFF" is -1 for a 32-bit result.
bool ParseInteger(const std::string& S, int64_t Min, int64_t Max, uint64_t HexMax, int64_t& Out) {
  size_t i = 0;
  // Only spaces are skipped; a leading tab makes the text invalid.
  while (i < S.size() && S[i] == ' ')
    ++i;
  bool negative = false;
  // The sign comes before the "$": "-$10" gives -16, while "$-10" is rejected at the '-'.
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
    negative = S[i] == '-';
    ++i;
  }
  if (i >= S.size())
    return false;
  bool hex = false;
  if (S[i] == '$') {
    hex = true;
    ++i;
  }
  // Empty text, a bare sign and a bare "$" are not numbers, so at least one digit must follow.
  if (i >= S.size())
    return false;
  uint64_t value = 0;
  // The magnitude is gathered unsigned, and a negative decimal may go one further than a positive
  // one: with a Max of 2147483647, "-2147483648" passes and "2147483648" does not.
  const uint64_t limit = hex ? HexMax : static_cast<uint64_t>(Max) + (negative ? 1 : 0);
  for (; i < S.size(); ++i) {
    char c = S[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    unsigned base = hex ? 16 : 10;
    // Tests for overflow before multiplying, so value never wraps. With a limit of 2147483647 and
    // value 214748364, digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes; digit 8 gives
    // 214748363 and fails.
    if (value > (limit - digit) / base)
      return false;
    value = value * base + digit;
  }
  int64_t result;
  if (hex) {
    // Reinterpret the bit pattern in the result's width, negated as unsigned in
    // that width: "-$80000000" and "-$8000000000000000" are each width's minimum.
    if (HexMax == 0xFFFFFFFFull) {
      const uint32_t bits = static_cast<uint32_t>(value);
      result = static_cast<int32_t>(negative ? 0u - bits : bits);
    } else {
      result = static_cast<int64_t>(negative ? 0 - value : value);
    }
  } else {
    // Negating while still unsigned keeps the 64-bit minimum reachable: its magnitude, 2^63, does
    // not fit in a positive int64_t.
    result = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  }
  if (result < Min || result > Max)
    return false;
  // Out is written only on success, so a caller's variable keeps its old value after a failure.
  Out = result;
  return true;
}

// Being noreturn, it lets StrToInt and StrToInt64 end with "return v" knowing that v was set.
[[noreturn]] void RaiseNotInteger(const std::string& S) {
  throw EConvertError(Format("'%s' is not a valid integer value", {S}));
}

} // namespace

bool TryStrToInt(const std::string& S, int32_t& Value) {
  int64_t v;
  if (!ParseInteger(S, INT32_MIN, INT32_MAX, 0xFFFFFFFFull, v))
    return false;
  Value = static_cast<int32_t>(v);
  return true;
}

// The HexMax of UINT64_MAX selects the 64-bit reading of hexadecimal, so "$FFFFFFFFFFFFFFFF" is -1
// here but too large for TryStrToInt.
bool TryStrToInt64(const std::string& S, int64_t& Value) {
  return ParseInteger(S, INT64_MIN, INT64_MAX, UINT64_MAX, Value);
}

int32_t StrToInt(const std::string& S) {
  int32_t v;
  if (!TryStrToInt(S, v))
    RaiseNotInteger(S);
  return v;
}

int32_t StrToIntDef(const std::string& S, int32_t Default) {
  int32_t v;
  return TryStrToInt(S, v) ? v : Default;
}

int64_t StrToInt64(const std::string& S) {
  int64_t v;
  if (!TryStrToInt64(S, v))
    RaiseNotInteger(S);
  return v;
}

int64_t StrToInt64Def(const std::string& S, int64_t Default) {
  int64_t v;
  return TryStrToInt64(S, v) ? v : Default;
}

std::string IntToStr(int64_t Value) {
  return std::to_string(Value);
}

std::string IntToHex(uint64_t Value, int Digits) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The loop body runs once even for zero, which therefore gives "0" and not an empty text.
  do {
    out.insert(out.begin(), hex[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  // Digits is a minimum width: 255 with 4 gives "00FF", while a longer value is never cut.
  while (static_cast<int>(out.size()) < Digits)
    out.insert(out.begin(), '0');
  return out;
}

// ---------------------------------------------------------------- text

std::string TrimLeft(const std::string& S) {
  size_t b = 0;
  // Control characters such as tabs and line ends count as blanks too. The unsigned cast matters
  // where char is signed: bytes from 0x80 up would be negative and would be trimmed off as well.
  while (b < S.size() && static_cast<unsigned char>(S[b]) <= ' ')
    ++b;
  return S.substr(b);
}

std::string TrimRight(const std::string& S) {
  size_t e = S.size();
  while (e > 0 && static_cast<unsigned char>(S[e - 1]) <= ' ')
    --e;
  return S.substr(0, e);
}

std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ')
    ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ')
    --e;
  return S.substr(b, e - b);
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// untouched.
std::string UpperCase(const std::string& S) {
  std::string r = S;
  for (char& c : r)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(const std::string& S) {
  std::string r = S;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  return r;
}

int CompareText(std::string_view A, std::string_view B) {
  size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
    // Both sides are folded to upper case, which also settles the order against punctuation: '_'
    // (95) sorts after every letter, since 'z' compares as 90.
    if (a >= 'a' && a <= 'z')
      a -= 32;
    if (b >= 'a' && b <= 'z')
      b -= 32;
    if (a != b)
      return a < b ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first.
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

bool AnsiSameText(const std::string& A, const std::string& B) {
  return SameText(A, B);
}

int Pos(const std::string& SubStr, const std::string& S) {
  // find would report an empty text at offset 0, which would become position 1; here it counts as
  // not found.
  if (SubStr.empty())
    return 0;
  size_t p = S.find(SubStr);
  return p == std::string::npos ? 0 : static_cast<int>(p + 1);
}

int AnsiPos(const std::string& SubStr, const std::string& S) {
  return Pos(SubStr, S);
}

std::string Copy(const std::string& S, int64_t Index, int64_t Count) {
  // An Index below 1 moves to the start without shortening Count: Copy("abc", -1, 2) gives "ab".
  if (Index < 1)
    Index = 1;
  if (Count <= 0 || Index > static_cast<int64_t>(S.size()))
    return {};
  // substr limits a Count that runs past the end; the test above keeps the start within the text,
  // where substr would otherwise throw.
  return S.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count));
}

// ---------------------------------------------------------------- dates

bool IsLeapYear(int Year) {
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

int DaysInMonth(int Year, int Month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must be 1 to 12, since it indexes the table unchecked.
  return Month == 2 && IsLeapYear(Year) ? 29 : days[Month - 1];
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Date) {
  // The month is tested before the day because DaysInMonth may only be called with a valid month.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInMonth(Year, Month))
    return false;
  // Day becomes the day of the year: 30 December 1899 turns into 334 + 30 = 364.
  for (int m = 1; m < Month; ++m)
    Day += DaysInMonth(Year, m);
  int y = Year - 1;
  // Adds the days of the full years before this one, with their leap days, then shifts to the
  // epoch. For 1899-12-30, y is 1898: 692770 + 474 - 18 + 4 + 364 - 693594 = 0.
  Date = y * 365 + y / 4 - y / 100 + y / 400 + Day - 693594;
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Time) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    return false;
  // The 60.0 factors keep the sum in floating point. 18:00 is 64800000 ms, which gives 0.75; as
  // hour 24 is refused, the result stays below 1.
  Time = (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime d;
  if (!TryEncodeDate(Year, Month, Day, d))
    throw EConvertError("Invalid argument to date encode");
  return d;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime t;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, t))
    throw EConvertError("Invalid argument to time encode");
  return t;
}

namespace {

// Milliseconds since 1899-12-30 00:00, rounded as the runtime rounds: a time
// a hair below a whole millisecond belongs to that millisecond.
int64_t ToMSecs(TDateTime DateTime) {
  // Both decoders start from this rounding, so they carry over midnight together: 0.99999999999
  // becomes 86400000 ms, which is 1899-12-31 in DecodeDate and 00:00 in DecodeTime.
  return static_cast<int64_t>(std::llround(DateTime * MSecsPerDay));
}

} // namespace

void DecodeDate(TDateTime Date, int& Year, int& Month, int& Day) {
  int64_t ms = ToMSecs(Date);
  int64_t days = ms / 86400000;
  // Division truncates toward zero, so a negative part-day must step back one: -0.25 belongs to
  // 1899-12-29, and DecodeTime gives 18:00 for it.
  if (ms < 0 && ms % 86400000 != 0)
    --days;
  // Days since 0001-01-01.
  int64_t n = days + 693593;
  // Moments before year 1 have no date and come out as 0, 0, 0 rather than an error.
  if (n < 0) {
    Year = Month = Day = 0;
    return;
  }
  int64_t y = 1;
  // Peels off cycles of 400, 100, 4 and 1 years, of 146097, 36524, 1461 and 365 days.
  int64_t d400 = n / 146097;
  n %= 146097;
  y += d400 * 400;
  int64_t d100 = n / 36524;
  // The last day of a 400-year cycle would land in a fifth century, because the cycle is one day
  // longer than four centuries. For 0400-12-31, n is 146096 and 146096 / 36524 is 4; with 3 the
  // rest leads to year 400.
  if (d100 == 4)
    d100 = 3;
  n -= d100 * 36524;
  y += d100 * 100;
  int64_t d4 = n / 1461;
  n %= 1461;
  y += d4 * 4;
  int64_t d1 = n / 365;
  // The same applies to day 366 of a leap year: 1460 / 365 is 4, but the day still belongs to the
  // fourth year.
  if (d1 == 4)
    d1 = 3;
  n -= d1 * 365;
  y += d1;
  Year = static_cast<int>(y);
  int m = 1;
  while (n >= DaysInMonth(Year, m)) {
    n -= DaysInMonth(Year, m);
    ++m;
  }
  Month = m;
  Day = static_cast<int>(n + 1);
}

void DecodeTime(TDateTime Time, int& Hour, int& Min, int& Sec, int& MSec) {
  int64_t ms = ToMSecs(Time) % 86400000;
  // Lifts a negative remainder into the day, matching the step back in DecodeDate.
  if (ms < 0)
    ms += 86400000;
  Hour = static_cast<int>(ms / 3600000);
  Min = static_cast<int>(ms / 60000 % 60);
  Sec = static_cast<int>(ms / 1000 % 60);
  MSec = static_cast<int>(ms % 1000);
}

namespace {
std::mutex ClockLock;
TClockHook ClockHook;
} // namespace

TDateTime SystemNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t secs = tv.tv_sec;
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  // tm counts years from 1900 and months from 0. A leap second may be reported as 60, which
  // EncodeTime would refuse with an exception, so it is held at 59.
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                    static_cast<int>(tv.tv_usec / 1000));
}

TDateTime Now() {
  // The hook is copied under the lock but called after its release, so a hook may itself call
  // SetNowHook without deadlocking.
  TClockHook hook;
  {
    std::lock_guard<std::mutex> guard(ClockLock);
    hook = ClockHook;
  }
  return hook ? hook() : SystemNow();
}

void SetNowHook(TClockHook Hook) {
  std::lock_guard<std::mutex> guard(ClockLock);
  ClockHook = std::move(Hook);
}

std::string FormatDateTime(const std::string& Fmt, TDateTime DateTime) {
  int year, month, day, hour, min, sec, msec;
  DecodeDate(DateTime, year, month, day);
  DecodeTime(DateTime, hour, min, sec, msec);
  auto two = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return std::string(b);
  };
  std::string out;
  size_t i = 0;
  // Measures the run of one letter from the current position, ignoring case, so "YYYY" works like
  // "yyyy".
  auto count = [&](char c) {
    size_t n = 0;
    while (i + n < Fmt.size() && (Fmt[i + n] | 0x20) == c)
      ++n;
    return n;
  };
  while (i < Fmt.size()) {
    char c = Fmt[i];
    char lower = static_cast<char>(c | 0x20);
    // Quoted text is copied without its quotes: "hh'h'nn" at 18:05 gives "18h05". Without a
    // closing quote the rest of the format is copied, and i then lies past the end, which stops
    // the loop.
    if (c == '"' || c == '\'') {
      size_t end = Fmt.find(c, i + 1);
      if (end == std::string::npos)
        end = Fmt.size();
      out += Fmt.substr(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    size_t n = (lower >= 'a' && lower <= 'z') ? count(lower) : 0;
    // Characters that are not letters go to the default branch through '\0'. Each case uses up its
    // whole run, so "mmm" prints the two-digit month once.
    switch (n ? lower : '\0') {
    case 'y':
      if (n >= 3) {
        char b[16];
        std::snprintf(b, sizeof b, "%04d", year);
        out += b;
      } else {
        out += two(year % 100);
      }
      i += n;
      continue;
    case 'm':
      out += n >= 2 ? two(month) : std::to_string(month);
      i += n;
      continue;
    case 'd':
      out += n >= 2 ? two(day) : std::to_string(day);
      i += n;
      continue;
    case 'h':
      out += n >= 2 ? two(hour) : std::to_string(hour);
      i += n;
      continue;
    case 'n':
      out += n >= 2 ? two(min) : std::to_string(min);
      i += n;
      continue;
    case 's':
      out += n >= 2 ? two(sec) : std::to_string(sec);
      i += n;
      continue;
    case 'z': {
      // Three or more letters pad to three digits, fewer do not pad: 7 ms is "007" for "zzz" and
      // "7" for "z".
      char b[16];
      std::snprintf(b, sizeof b, n >= 3 ? "%03d" : "%d", msec);
      out += b;
      i += n;
      continue;
    }
    default: out += c; ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------- files

namespace {
std::mutex DriveLock;
// One entry for each letter A to Z, guarded by DriveLock; an empty entry means the drive was not
// set.
std::string DriveRoots[26];
} // namespace

void SetDriveRoot(char Drive, const std::string& Directory) {
  // Clearing bit 0x20 turns a lower-case letter into upper case, so 'c' and 'C' share entry 2.
  // Anything but a letter is ignored.
  char d = static_cast<char>(Drive & ~0x20);
  if (d < 'A' || d > 'Z')
    return;
  std::string dir = Directory;
  // Trailing slashes go because MapPath joins with a slash of its own; a lone "/" must stay, or it
  // would read as unset.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  std::lock_guard<std::mutex> guard(DriveLock);
  DriveRoots[d - 'A'] = dir;
}

std::string DriveRoot(char Drive) {
  char d = static_cast<char>(Drive & ~0x20);
  if (d < 'A' || d > 'Z')
    return {};
  std::lock_guard<std::mutex> guard(DriveLock);
#ifdef _WIN32
  // The drives are real here: one stands in a folder only when asked.
  return DriveRoots[d - 'A'];
#else
  return DriveRoots[d - 'A'].empty() ? std::string(".") : DriveRoots[d - 'A'];
#endif
}

std::string MapPath(const std::string& Path) {
#ifdef _WIN32
  // Without a root the path is returned as it came, forward slashes included.
  if (Path.size() < 2 || Path[1] != ':' || DriveRoot(Path[0]).empty())
    return Path;
  // One separator throughout, the system's: a store path is announced and
  // named in messages as the user would type it.
  std::string Root = DriveRoot(Path[0]);
  std::string Rest = Path.substr(2);
  std::replace(Root.begin(), Root.end(), '/', '\\');
  std::replace(Rest.begin(), Rest.end(), '/', '\\');
  if (Rest.empty())
    return Root;
  // "C:x.jpg" is taken from the drive's root folder, as if it were "C:\x.jpg".
  if (Rest[0] != '\\')
    Rest.insert(Rest.begin(), '\\');
  return Root.back() == '\\' ? Root + Rest.substr(1) : Root + Rest;
#endif
  std::string p = Path;
  for (char& c : p)
    if (c == '\\')
      c = '/';
  // With no root set, "C:\Store\x.jpg" becomes "./Store/x.jpg". A path without a drive letter only
  // has its backslashes turned.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
    std::string rest = p.substr(2);
    std::string root = DriveRoot(p[0]);
    if (rest.empty())
      return root;
    if (rest[0] != '/')
      rest.insert(rest.begin(), '/');
    // A root of "/" is left out of the join, which would otherwise start with two slashes.
    return root == "/" ? rest : root + rest;
  }
  return p;
}

std::string ShownPath(const std::string& Path) {
#ifdef _WIN32
  // Drive C is real there unless --drive-c put it in a folder: then the
  // folder is where the user looks for the file.
  return MapPath(Path);
#else
  return Path;
#endif
}

#ifdef _WIN32

// The wide calls alone: the narrow ones read names in the ANSI code page.
namespace {

DWORD Attributes(const std::string& Path) {
  return GetFileAttributesW(WideText(Path).c_str());
}

bool IsDirectory(const std::string& Path) {
  const DWORD Found = Attributes(Path);
  // The failure value has all bits set, so the directory bit alone would make a missing path look
  // like a directory.
  return Found != INVALID_FILE_ATTRIBUTES && (Found & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

bool CreateDir(const std::string& Dir) {
  return CreateDirectoryW(WideText(MapPath(Dir)).c_str(), nullptr) != 0;
}

bool DirectoryExists(const std::string& Dir) {
  return IsDirectory(MapPath(Dir));
}

bool ForceDirectories(const std::string& Dir) {
  std::string path = MapPath(Dir);
  // Real drive paths keep their backslashes; a drive's root cannot be made.
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  // Marks where the part that can be created begins. In "D:\a\b" it is 3, so the loop makes "D:\a"
  // and then "D:\a\b" but never tries "D:\".
  const size_t first = path.size() >= 3 && path[1] == ':' && separator(path[2]) ? 3 : 1;
  while (path.size() > first && separator(path.back()))
    path.pop_back();
  if (path.empty())
    return false;
  if (Attributes(path) != INVALID_FILE_ATTRIBUTES)
    return IsDirectory(path);
  for (size_t i = first; i <= path.size(); ++i) {
    if (i == path.size() || separator(path[i])) {
      // A level that already exists is no failure, as the upper ones usually do. If it is a file,
      // a later step or the closing IsDirectory check reports it.
      if (CreateDirectoryW(WideText(path.substr(0, i)).c_str(), nullptr) == 0 &&
          GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    }
  }
  return IsDirectory(path);
}

bool FileExists(const std::string& FileName) {
  const DWORD Found = Attributes(MapPath(FileName));
  return Found != INVALID_FILE_ATTRIBUTES && (Found & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DeleteFile(const std::string& FileName) {
  return DeleteFileW(WideText(MapPath(FileName)).c_str()) != 0;
}

bool RenameFile(const std::string& OldName, const std::string& NewName) {
  // The C runtime's rename refuses an existing target; POSIX replaces it.
  return MoveFileExW(WideText(MapPath(OldName)).c_str(), WideText(MapPath(NewName)).c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
}

#else

bool CreateDir(const std::string& Dir) {
  // The process's umask still takes its bits away from 0777.
  return ::mkdir(MapPath(Dir).c_str(), 0777) == 0;
}

bool DirectoryExists(const std::string& Dir) {
  struct stat st;
  return ::stat(MapPath(Dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& Dir) {
  std::string path = MapPath(Dir);
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (path.empty())
    return false;
  struct stat st;
  // An existing path settles the answer at once: true for a directory, false for a file in its
  // place.
  if (::stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  // Starting at 1 skips the leading slash of an absolute path, which would give an empty name.
  // "./a/b" tries ".", "./a" and "./a/b", and EEXIST lets the existing levels pass.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    }
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& FileName) {
  struct stat st;
  // Anything that is not a directory counts as a file, devices and pipes too. stat follows
  // symbolic links, so a dangling link does not exist here.
  return ::stat(MapPath(FileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& FileName) {
  return ::unlink(MapPath(FileName).c_str()) == 0;
}

bool RenameFile(const std::string& OldName, const std::string& NewName) {
  // An existing target file is replaced. A rename cannot cross file systems, so moving a file to
  // another one returns false.
  return ::rename(MapPath(OldName).c_str(), MapPath(NewName).c_str()) == 0;
}

#endif
