/*
 * Compares the wall clock's offset from the steady clock with that of the pass before and answers
 * whether removal by age may run. The first call has no earlier offset and goes by the days in the
 * store instead. A suspicion starts a hold that ends after ClockTrustSecs of steady time without
 * another.
 */
#include "recorder/ClockGuard.h"

#include <cmath>
#include <cstdint>

#include "recorder/RecorderLimits.h"

namespace {

std::string DayName(TDateTime Day) {
  return FormatDateTime("yyyy", Day) + FormatDateTime("mm", Day) + FormatDateTime("dd", Day);
}

// "40 days", "1 day", "30 hours": how far the clock moved, in words.
std::string Span(double Secs) {
  const auto Days = static_cast<int64_t>(std::llround(Secs / SecsPerDay));
  // Rounding comes first: 30 hours is 1.25 days, rounds to 1 and is told in hours; 40 hours rounds
  // to 2 days.
  if (Days >= 2)
    return std::to_string(Days) + " days";
  const auto Hours = static_cast<int64_t>(std::llround(Secs / 3600));
  return std::to_string(Hours) + " hours";
}

std::string TrustSpan() {
  return Span(RecorderLimits::ClockTrustSecs);
}

} // namespace

bool TClockGuard::Trusted(TDateTime Wall, double SteadySecs, TDateTime NewestPast, bool PastLimit,
                          TDateTime NewestFuture, std::string& Line) {
  Line.clear();
  const double Offset = Wall * SecsPerDay - SteadySecs;
  std::string Why;
  if (FFirst) {
    if (NewestFuture > 0)
      Why = "the store holds days later than today (up to " + DayName(NewestFuture) + ")";
    else if (NewestPast > 0 && PastLimit)
      Why = "the newest day in the store, " + DayName(NewestPast) + ", lies " +
            Span((std::floor(Wall) - NewestPast) * SecsPerDay) +
            " back, past the age limit (a clock running ahead, or a long pause)";
  } else {
    const double Jump = Offset - FOffset;
    if (Jump > SecsPerDay)
      Why = "clock jumped forward by " + Span(Jump);
    else if (Jump < -SecsPerDay)
      Why = "clock jumped back by " + Span(-Jump);
  }
  FFirst = false;
  // Stored on suspicious calls too, so one jump is seen once and the wait can run out.
  FOffset = Offset;
  if (!Why.empty()) {
    // Another jump while held starts the wait again, without a new line.
    if (!FHeld)
      Line = Why + "; age-based removal held until the clock has been steady for " + TrustSpan();
    FHeld = true;
    // The wait is measured on the steady clock, which a further change of the wall clock cannot
    // shorten.
    FSteadySince = SteadySecs;
    return false;
  }
  if (!FHeld)
    return true;
  if (SteadySecs - FSteadySince < RecorderLimits::ClockTrustSecs)
    return false;
  FHeld = false;
  Line = "the clock has been steady for " + TrustSpan() + "; age-based removal goes on";
  return true;
}
