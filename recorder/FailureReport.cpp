#include "recorder/FailureReport.h"

#include <cmath>
#include <cstdio>

#include "platform/forms/Forms.h"
#include "recorder/RecorderLimits.h"

TFailureReport::TFailureReport() {
  Output = [](const std::string& Text) {
    std::string Out = Text + "\n";
    std::fwrite(Out.data(), 1, Out.size(), stderr);
    std::fflush(stderr);
  };
}

void TFailureReport::Line(TDateTime When, const std::string& Text) {
  FLastLine = When;
  if (Output)
    Output(FormatDateTime("yyyy-mm-dd hh:nn:ss", When) + " " + Title + ": " + Text);
}

bool TFailureReport::Failed(TDateTime When, const std::string& Message, bool BoxOpen) {
  FLast = OneLine(Message);
  if (!FFailing) {
    FFailing = true;
    FFailures = 1;
    FSince = When;
    // Without a window the box itself is the line on standard error.
    if (BoxOpen || BoxesRepeat)
      Line(When, FLast);
    else
      FLastLine = When;
    return !BoxOpen;
  }
  ++FFailures;
  // A clock set back counts as a minute gone, so the summaries do not stop.
  // Whole milliseconds, so that exactly a minute is a minute despite rounding.
  const double Elapsed = std::round((When - FLastLine) * MSecsPerDay) / 1000.0;
  if (Elapsed >= RecorderLimits::FailureSummaryIntervalSecs || Elapsed < 0)
    Line(When, "failing since " + FormatDateTime("hh:nn:ss", FSince) + ", " + IntToStr(FFailures) +
                   " failures, last: " + FLast);
  return BoxesRepeat && !BoxOpen;
}

void TFailureReport::Succeeded(TDateTime When) {
  if (!FFailing)
    return;
  FFailing = false;
  Line(When, "recording again after " + IntToStr(FFailures) +
                 (FFailures == 1 ? " failure" : " failures") + " since " +
                 FormatDateTime("hh:nn:ss", FSince));
  FFailures = 0;
}
