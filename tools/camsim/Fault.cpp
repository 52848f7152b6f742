/*
 * Turns the text of a fault setting into a TFault and supplies the usage text that lists the
 * accepted forms. ParseFault tries the words that stand alone, then a bare status number, then
 * name=value pairs; ParseNumber checks each number against the range for its fault. Text that fits
 * no form gives nullopt, which a caller can tell apart from fkNone. The names stand in both
 * functions, so a new fault needs an entry in each.
 */
#include "tools/camsim/Fault.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Takes decimal digits only, so a sign, space or unit fails. Value is written before the range
// check and means something only when the result is true.
bool ParseNumber(const std::string& S, int64_t Min, int64_t Max, int64_t& Value) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so strtoll cannot overflow.
  if (S.empty() || S.size() > 18)
    return false;
  for (char C : S)
    if (C < '0' || C > '9')
      return false;
  Value = std::strtoll(S.c_str(), nullptr, 10);
  return Value >= Min && Value <= Max;
}

} // namespace

std::optional<TFault> ParseFault(const std::string& Text) {
  struct TName {
    const char* Name;
    TFaultKind Kind;
  };
  static const TName Plain[] = {
      {"none", fkNone},         {"silent", fkSilent},    {"cut", fkCut},
      {"chunked", fkChunked},   {"http10", fkHttp10},    {"close", fkClose},
      {"endless", fkEndless},   {"garbage", fkGarbage},  {"reset", fkReset},
      {"redirect", fkRedirect}, {"empty", fkEmpty},      {"html200", fkHtml200},
      {"json200", fkJson200},   {"cut-jpeg", fkCutJpeg}, {"frozen", fkFrozen},
  };
  for (const TName& N : Plain)
    if (Text == N.Name)
      return TFault{N.Kind, 0};

  // Only the first '=' splits: "delay=5=6" leaves "5=6" as Arg, which fails the digit check.
  size_t Eq = Text.find('=');
  std::string Name = Text.substr(0, Eq);
  std::string Arg = Eq == std::string::npos ? Text : Text.substr(Eq + 1);
  int64_t Value = 0;
  // "404" becomes fkStatus with 404, while "600" fails the range and ends as nullopt below.
  if (Eq == std::string::npos && ParseNumber(Text, 100, 599, Value))
    return TFault{fkStatus, Value};
  if (Eq == std::string::npos)
    return std::nullopt;
  if (Name == "status" && ParseNumber(Arg, 100, 599, Value))
    return TFault{fkStatus, Value};
  if (Name == "delay" && ParseNumber(Arg, 0, 3'600'000, Value))
    return TFault{fkDelay, Value};
  if (Name == "trickle" && ParseNumber(Arg, 1, 3'600'000, Value))
    return TFault{fkTrickle, Value};
  // The int64_t matters: shifting a 32-bit int by 40 would be undefined.
  if (Name == "big" && ParseNumber(Arg, 0, int64_t{1} << 40, Value))
    return TFault{fkBig, Value};
  return std::nullopt;
}

const char* FaultHelp() {
  return "  none          a normal answer (the default)\n"
         "  NNN           status NNN (100..599, e.g. 401, 404, 500) with a short text body\n"
         "  delay=MS      a normal answer after MS milliseconds\n"
         "  silent        read the request and never answer\n"
         "  cut           state the full length, send half of the body, close\n"
         "  chunked       the body in chunked transfer coding\n"
         "  http10        an HTTP/1.0 answer without length, body until close\n"
         "  close         a normal answer with Connection: close, then close\n"
         "  endless       a body without length that never ends\n"
         "  garbage       a status line whose code is not a number\n"
         "  reset         read the request, then reset the connection (RST)\n"
         "  redirect      302 Found with a Location header\n"
         "  empty         200 with an empty body\n"
         "  big=BYTES     200 with a body of BYTES bytes (the picture, then NUL bytes)\n"
         "  trickle=MS    state the full length, then send one byte every MS milliseconds\n"
         "  html200       200 with an HTML login page instead of a picture\n"
         "  json200       200 with a JSON error (\"Device Busy\") instead of a picture\n"
         "  cut-jpeg      200 with the first half of the picture, framed as whole\n"
         "  frozen        the same picture every time (the camera froze)\n";
}
