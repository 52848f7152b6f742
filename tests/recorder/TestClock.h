// Wall-clock moments for tests that name pictures by their second.
#pragma once

#include "platform/rtl/SysUtils.h"

inline TDateTime At(int Year, int Month, int Day, int Hour, int Min, int Sec) {
  return EncodeDate(Year, Month, Day) + EncodeTime(Hour, Min, Sec, 0);
}
constexpr TDateTime OneSecond = 1.0 / SecsPerDay;
