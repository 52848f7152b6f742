// The runtime's system utilities: the exception root, text formatting, integer
// and date conversions, text helpers and the file-system calls the components
// and the recorder rely on.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

// Readable class name of a dynamic type ("TIdHTTP", "EIdSocketError").
std::string ClassNameOf(const std::type_info& Info);

class Exception : public std::exception {
public:
  std::string Message;

  explicit Exception(std::string AMessage = {}) : Message(std::move(AMessage)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return Message.c_str(); }
  std::string ClassName() const { return ClassNameOf(typeid(*this)); }
};

class EConvertError : public Exception {
public:
  using Exception::Exception;
};

class EOutOfMemory : public Exception {
public:
  using Exception::Exception;
};

// One argument of Format: a text or an integer.
class TFormatArg {
public:
  TFormatArg(const char* S) : Value(std::string(S ? S : "")) {}
  TFormatArg(std::string S) : Value(std::move(S)) {}
  TFormatArg(std::string_view S) : Value(std::string(S)) {}
  TFormatArg(int V) : Value(static_cast<int64_t>(V)) {}
  TFormatArg(long V) : Value(static_cast<int64_t>(V)) {}
  TFormatArg(long long V) : Value(static_cast<int64_t>(V)) {}
  TFormatArg(unsigned V) : Value(static_cast<int64_t>(V)) {}
  TFormatArg(unsigned long V) : Value(static_cast<int64_t>(V)) {}
  TFormatArg(unsigned long long V) : Value(static_cast<int64_t>(V)) {}

  std::variant<std::string, int64_t> Value;
};

// Supports %s, %d and %%; arguments beyond the placeholders are ignored. A
// placeholder without an argument, or of the wrong kind, raises EConvertError.
std::string Format(const std::string& Fmt, std::initializer_list<TFormatArg> Args);

// Integer conversions. StrToInt takes optional leading blanks, an optional
// sign, then decimal digits or "$" and hexadecimal digits; anything else
// (trailing blanks and 32-bit overflow included) raises EConvertError.
int32_t StrToInt(const std::string& S);
int32_t StrToIntDef(const std::string& S, int32_t Default);
int64_t StrToInt64(const std::string& S);
int64_t StrToInt64Def(const std::string& S, int64_t Default);
bool TryStrToInt(const std::string& S, int32_t& Value);
bool TryStrToInt64(const std::string& S, int64_t& Value);
std::string IntToStr(int64_t Value);
std::string IntToHex(uint64_t Value, int Digits);

// Text helpers. Positions are 1-based, 0 means "not found".
std::string Trim(const std::string& S);
std::string TrimLeft(const std::string& S);
std::string TrimRight(const std::string& S);
std::string UpperCase(const std::string& S);
std::string LowerCase(const std::string& S);
bool SameText(std::string_view A, std::string_view B);
bool AnsiSameText(const std::string& A, const std::string& B);
int CompareText(std::string_view A, std::string_view B);
int Pos(const std::string& SubStr, const std::string& S);
int AnsiPos(const std::string& SubStr, const std::string& S);
// Copy(S, Index, Count) with a 1-based Index; out-of-range parts are clipped.
std::string Copy(const std::string& S, int64_t Index, int64_t Count);

// Dates: days since 1899-12-30, the time of day as the fraction.
using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;

TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Date);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Time);
void DecodeDate(TDateTime Date, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime Time, int& Hour, int& Min, int& Sec, int& MSec);
bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);

// Local date and time. Tests replace the clock to stand at a chosen moment;
// an empty hook restores the system clock.
using TClockHook = std::function<TDateTime()>;
TDateTime Now();
void SetNowHook(TClockHook Hook);
// The system clock as local time, whatever the hook says.
TDateTime SystemNow();

// Pieces: yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s, zzz; "mm" is always the
// month. Text in double or single quotes and any other character is copied.
std::string FormatDateTime(const std::string& Fmt, TDateTime DateTime);

// Files. Paths may be written the recorder's way ("C:\Store\x.jpg"): the
// backslashes become slashes and the drive "C:" stands for a directory chosen
// at start-up (the current directory unless set). On Windows drives are real
// unless set, and a mapped path has backslashes throughout.
void SetDriveRoot(char Drive, const std::string& Directory);
std::string DriveRoot(char Drive);
std::string MapPath(const std::string& Path);
// The path as a message names it: on Windows the real place of a drive path
// whose drive stands in a folder; elsewhere the path as given.
std::string ShownPath(const std::string& Path);

// Creates one directory level; reports success, never raises.
bool CreateDir(const std::string& Dir);
bool DirectoryExists(const std::string& Dir);
// Creates every missing level; reports success, never raises.
bool ForceDirectories(const std::string& Dir);
bool FileExists(const std::string& FileName);
bool DeleteFile(const std::string& FileName);
bool RenameFile(const std::string& OldName, const std::string& NewName);
