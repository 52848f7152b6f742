// How failed snapshot cycles are reported without flooding anyone. The first
// failure after a quiet spell is shown at once; from then on lines keep a
// distance of at least half a minute (a steady failure is summed up once a
// minute), and each line counts the failures and recoveries since the line
// before it, so a camera that fails every other second costs two lines a
// minute, not one a second. A recovery that nothing is left to report about
// gets its own line. Lines go to standard error with the local time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "platform/rtl/SysUtils.h"

// The message of a failure as it is reported: an Exception's Message, a
// standard exception's what(), or "unknown failure".
std::string MessageOf(std::exception_ptr Failure);
// One report line on standard error: the local time, Title and Text.
void WriteReportLine(const std::string& Title, const std::string& Text);

class TFailureReport {
public:
  // Where report lines go; each call is one line without its end. Standard
  // error unless replaced.
  std::function<void(const std::string& Line)> Output;
  // Prefix of every line after the time (the program's name).
  std::string Title;
  // A window shows its error box until the user closes it; then the next
  // failure deserves a box of its own. Without a window the box is a line on
  // standard error and only the first failure after a quiet spell gets one.
  bool BoxesRepeat = false;

  TFailureReport();

  // One failed cycle at When with the failure's message. BoxOpen: an error
  // box is open now. Returns whether this failure is to be shown in a new
  // error box (the caller shows it).
  bool Failed(TDateTime When, const std::string& Message, bool BoxOpen);
  // One cycle that stored its snapshot. Also puts out what is still to be
  // said once its time has come, so call it for every good cycle.
  void Succeeded(TDateTime When);

  // Seconds that got no cycle because the one before (which took
  // CycleSeconds) ran over. Told with the next line; when nothing fails,
  // in a line of their own at most once a minute.
  void Skipped(TDateTime When, int64_t Seconds, double CycleSeconds);

  bool Failing() const { return FFailing; }
  // Failures and recoveries not yet told in a line.
  int64_t Failures() const { return FFailures; }
  int64_t Recoveries() const { return FRecoveries; }

private:
  void Line(TDateTime When, const std::string& Text);
  // Seconds since the last line, a clock set back counting as long ago.
  bool LineGapAtLeast(TDateTime When, double Secs) const;
  std::string Summary() const;
  std::string SkippedText() const;

  bool FFailing = false;
  int64_t FFailures = 0;
  int64_t FRecoveries = 0;
  int64_t FSkipped = 0;
  double FSlowest = 0;
  // Start of the current run of failures; end of the last one.
  TDateTime FFailingSince = 0;
  TDateTime FRecoveredAt = 0;
  bool FLined = false;
  TDateTime FLastLine = 0;
  std::string FLast;
};
