// What a camera's 200 answer must be before it is stored: a whole JPEG. A
// login page, an error in JSON or XML, or a picture cut short is a failure
// of that second, reported with what came instead. And a picture that stays
// byte for byte the same for a minute is reported too: a camera that froze
// keeps serving its last picture, and no one notices for weeks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

// A 200 answer that is no whole JPEG; the message says what it was.
class ENotAPicture : public Exception {
public:
  using Exception::Exception;
};

// The body starts with the start marker FF D8, and its last end marker FF D9
// is followed by nothing but CR, LF, blanks or NUL bytes.
bool IsWholeJpeg(std::string_view Body);

// Raises ENotAPicture unless Body is a whole JPEG served as an image (or
// without a type, or as application/octet-stream). Status and ContentType
// (the header's value as sent) only go into the message.
void CheckPicture(int Status, const std::string& ContentType, std::string_view Body);

// The start of a text body as a report line can show it: at most Max bytes,
// quotes, backslashes and every byte outside printable ASCII escaped, "..."
// when there was more.
std::string QuotedStart(std::string_view Body, size_t Max);

// Identical pictures in a row before the report line; set before the window
// is made (--unchanged-after). 0: no line.
extern int UnchangedAfterPictures;

// Watches the stored pictures for a run of identical ones.
class TUnchangedWatch {
public:
  explicit TUnchangedWatch(int AAfter) : FAfter(AAfter) {}
  // One stored picture at When; the report line it calls for, or "".
  std::string Seen(std::string_view Picture, TDateTime When);
  // Seconds from the first to the latest picture of the current run of
  // identical ones (0 while the pictures change).
  double UnchangedSeconds() const;

private:
  int FAfter;
  bool FAny = false;
  size_t FHash = 0;
  size_t FSize = 0;
  int64_t FRun = 0;
  TDateTime FRunStart = 0;
  TDateTime FLatest = 0;
  bool FReported = false;
};
