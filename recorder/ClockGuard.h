// Decides whether the wall clock can be trusted for age-based removal. A
// clock stepped forward (a bad real-time clock at boot, a GPS or time-server
// glitch) makes every day look old at once; removing by age then would empty
// the store in one pass. So removal by age waits while the clock looks wrong:
//
// - between two passes the wall clock moved more than a day away from the
//   steady clock (forward or back);
// - at the first pass, the store holds a day later than today, or every past
//   day that holds pictures is already past the age limit (the clock ran
//   ahead of the store, or the recorder was off longer than the limit: in
//   both cases nothing is lost by waiting);
//
// and goes on once the clock has kept step with the steady clock for
// RecorderLimits::ClockTrustSecs. Each hold and its end are said once.
#pragma once

#include <string>

#include "platform/rtl/SysUtils.h"

class TClockGuard {
public:
  // One retention pass: Wall is local time now, SteadySecs the steady clock;
  // NewestPast the newest day before today that holds pictures (0: none),
  // PastLimit whether that day is already past the age limit, NewestFuture the
  // newest day folder later than today (0: none). Returns whether removal by
  // age may run now; Line is what to report (empty: nothing).
  bool Trusted(TDateTime Wall, double SteadySecs, TDateTime NewestPast, bool PastLimit,
               TDateTime NewestFuture, std::string& Line);
  bool Held() const { return FHeld; }

private:
  bool FFirst = true;
  bool FHeld = false;
  double FOffset = 0;
  double FSteadySince = 0;
};
