// How failed snapshot cycles are reported without flooding anyone: the first
// failure of a run of failures is shown at once, the rest of the run is
// counted and summed up at most once a minute, and one line says when
// recording works again. Lines go to standard error with the local time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/SysUtils.h"

class TFailureReport {
public:
  // Where report lines go; each call is one line without its end. Standard
  // error unless replaced.
  std::function<void(const std::string& Line)> Output;
  // Prefix of every line after the time (the program's name).
  std::string Title;
  // A window shows its error box until the user closes it; then the next
  // failure of the same run deserves a box of its own. Without a window the
  // box is a line on standard error and only the run's first failure gets one.
  bool BoxesRepeat = false;

  TFailureReport();

  // One failed cycle at When with the failure's message. BoxOpen: an error
  // box is open now. Returns whether this failure is to be shown in a new
  // error box (the caller shows it).
  bool Failed(TDateTime When, const std::string& Message, bool BoxOpen);
  // One cycle that stored its snapshot.
  void Succeeded(TDateTime When);

  bool Failing() const { return FFailing; }
  int64_t Failures() const { return FFailures; }

private:
  void Line(TDateTime When, const std::string& Text);

  bool FFailing = false;
  int64_t FFailures = 0;
  TDateTime FSince = 0;
  // When this run last put a line out (or showed a box).
  TDateTime FLastLine = 0;
  std::string FLast;
};
