// Every fixed number of the window layer, in one place.
#pragma once

#include <cstdint>

namespace FormsLimits {

// A new timer ticks once a second until told otherwise.
constexpr uint32_t DefaultTimerInterval = 1000;

// An aligned tick fires this long after its wall-clock second begins, so that
// the local time read inside the handler surely names the new second even
// when the wake-up comes a little early or the clock is being slewed.
constexpr int64_t AlignedTickDelayNs = 5'000'000;

// When the wall clock is stepped back by more than this beyond an aligned
// timer's period, the timer's next tick is worked out again from the new time
// instead of waiting for the old one.
constexpr int64_t ClockStepToleranceNs = 1'000'000'000;

// After SIGINT or SIGTERM the loop gets this long to end; a handler stuck
// past it (a slow network exchange) is cut short by ending the process.
constexpr unsigned TerminationGraceSecs = 1;

// The frame a form's outer size is taken to include while the window manager
// has not told its own (and where there is none, as offscreen): the classic
// desktop's sizing border and title bar at 96 dots per inch.
constexpr int FallbackFrameBorder = 4;
constexpr int FallbackCaptionHeight = 19;

// The font that draws what the form's own font lacks (Chinese text above all).
constexpr const char* FallbackFontFamily = "WenQuanYi Zen Hei";

} // namespace FormsLimits
