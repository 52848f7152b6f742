/*
 * Turns the outcome of each cycle into sparse report lines. Failed, Succeeded and Skipped add to
 * counters, and LineGapAtLeast decides whether enough time has passed to tell them. Each line goes
 * through Line, which notes its time and sets the counters back to zero, so a summary covers just
 * what came after the line before it.
 */
#include "recorder/FailureReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/forms/Forms.h"
#include "recorder/RecorderLimits.h"

// Failure must hold an exception; rethrowing an empty pointer is undefined.
std::string MessageOf(std::exception_ptr Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const Exception& E) {
    return E.Message;
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
  }
  return "unknown failure";
}

void WriteReportLine(const std::string& Title, const std::string& Text) {
  const std::string Line =
      FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + " " + Title + ": " + Text + "\n";
  // The whole line goes out in one call, so that lines written by several threads do not mix.
  std::fwrite(Line.data(), 1, Line.size(), stderr);
  std::fflush(stderr);
}

TFailureReport::TFailureReport() {
  Output = [](const std::string& Text) {
    std::string Out = Text + "\n";
    std::fwrite(Out.data(), 1, Out.size(), stderr);
    std::fflush(stderr);
  };
}

// Empty text puts nothing out but still counts as a line: the gap starts again and the counters
// are cleared. Summary reads those counters, so its text has to be made before this runs, as it is
// when passed as the argument.
void TFailureReport::Line(TDateTime When, const std::string& Text) {
  FLined = true;
  FLastLine = When;
  FFailures = 0;
  FRecoveries = 0;
  FSkipped = 0;
  FSlowest = 0;
  if (Output && !Text.empty())
    Output(FormatDateTime("yyyy-mm-dd hh:nn:ss", When) + " " + Title + ": " + Text);
}

bool TFailureReport::LineGapAtLeast(TDateTime When, double Secs) const {
  if (!FLined)
    return true;
  // Whole milliseconds, so that exactly a minute is a minute despite rounding.
  const double Elapsed = std::round((When - FLastLine) * MSecsPerDay) / 1000.0;
  // A clock set back counts as the time gone, so the lines do not stop.
  return Elapsed >= Secs || Elapsed < 0;
}

std::string TFailureReport::SkippedText() const {
  return IntToStr(FSkipped) + (FSkipped == 1 ? " second" : " seconds") + " skipped";
}

std::string TFailureReport::Summary() const {
  std::string Counts;
  if (FFailures > 0)
    Counts = IntToStr(FFailures) + (FFailures == 1 ? " failure" : " failures");
  if (FRecoveries > 0)
    Counts += (Counts.empty() ? "" : " and ") + IntToStr(FRecoveries) +
              (FRecoveries == 1 ? " recovery" : " recoveries");
  if (FSkipped > 0)
    Counts += (Counts.empty() ? "" : ", ") + SkippedText();
  return (FFailing ? "failing since " + FormatDateTime("hh:nn:ss", FFailingSince)
                   : "recording again since " + FormatDateTime("hh:nn:ss", FRecoveredAt)) +
         "; " + Counts + " since the last report, last failure: " + FLast;
}

bool TFailureReport::Failed(TDateTime When, const std::string& Message, bool BoxOpen) {
  FLast = OneLine(Message);
  const bool RunStarts = !FFailing;
  if (RunStarts) {
    FFailing = true;
    FFailingSince = When;
  }
  ++FFailures;
  // True when this failure starts a run and nothing is left untold. After a failure, a recovery
  // and another failure since the last line, FFailures is 2, and the case goes to the summary.
  const bool Quiet = RunStarts && FFailures == 1 && FRecoveries == 0;
  if (Quiet && LineGapAtLeast(When, RecorderLimits::FailureLineGapSecs)) {
    // Without a window the box itself is the line on standard error.
    Line(When, BoxOpen || BoxesRepeat ? FLast : std::string());
    return !BoxOpen;
  }
  // A steady failure has less news than one that comes and goes.
  if (LineGapAtLeast(When, FRecoveries == 0 ? RecorderLimits::FailureSummaryIntervalSecs
                                            : RecorderLimits::FailureLineGapSecs))
    Line(When, Summary());
  return BoxesRepeat && !BoxOpen;
}

void TFailureReport::Skipped(TDateTime, int64_t Seconds, double CycleSeconds) {
  if (Seconds <= 0)
    return;
  FSkipped += Seconds;
  FSlowest = std::max(FSlowest, CycleSeconds);
}

void TFailureReport::Succeeded(TDateTime When) {
  if (FFailing) {
    FFailing = false;
    FRecoveredAt = When;
    ++FRecoveries;
  }
  // Good cycles bring out what came too early. If a failure is told and the camera recovers a
  // second later, the recovery waits in the counters until a good cycle finds the gap long enough.
  if ((FFailures > 0 || FRecoveries > 0) &&
      LineGapAtLeast(When, RecorderLimits::FailureLineGapSecs))
    Line(When, Summary());
  else if (FFailures == 0 && FRecoveries == 0 && FSkipped > 0 &&
           LineGapAtLeast(When, RecorderLimits::FailureSummaryIntervalSecs)) {
    char Slowest[32];
    std::snprintf(Slowest, sizeof Slowest, "%.1f s", FSlowest);
    Line(When, SkippedText() + " since the last report: a snapshot cycle took up to " + Slowest);
  }
}
