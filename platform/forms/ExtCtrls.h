// A timer whose ticks come through the application's message loop.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/forms/FormsLimits.h"
#include "platform/rtl/Classes.h"

// Ticks are delivered only while the loop runs (TApplication::Run, and the
// nested loop of an open exception box) or pending messages are processed
// (TApplication::ProcessMessages, which may deliver a further tick to a timer
// whose handler is running); missed ticks are not made up, and none come once
// the application is terminated. An exception leaving OnTimer goes to
// Application->HandleException and the timer keeps running.
class TTimer : public TComponent {
public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;

  // Milliseconds between ticks; 0 stops the timer. Setting it restarts the count.
  uint32_t Interval() const { return FInterval; }
  void SetInterval(uint32_t Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);

  // Aligned ticks fall shortly after a wall-clock second begins (every
  // Interval rounded up to whole seconds). A handler that overruns skips the
  // seconds it covered: the next tick is the first boundary after it returns.
  bool AlignToSecond() const { return FAlignToSecond; }
  void SetAlignToSecond(bool Value);

  TNotifyEvent OnTimer;

protected:
  // One tick: calls OnTimer when set.
  virtual void Timer();

private:
  friend struct TTimerAccess;
  void UpdateTimer();

  uint32_t FInterval = FormsLimits::DefaultTimerInterval;
  bool FEnabled = true;
  bool FAlignToSecond = false;
  // When the next tick is due, in nanoseconds of the wall clock (aligned) or
  // of the steady clock (otherwise); the arming that set it.
  int64_t FDue = 0;
  uint64_t FArming = 0;
};

// The clocks the timers read, in nanoseconds: the wall clock since the epoch
// when Wall is set, else the steady clock. Tests put the timers at chosen
// instants with a hook; an empty hook restores the system clocks.
using TTimerClock = std::function<int64_t(bool Wall)>;
void SetTimerClockHook(TTimerClock Hook);

// The first aligned instant after NowWallNs for a timer of IntervalMs:
// a multiple of the period (whole seconds, at least one) since the epoch,
// plus FormsLimits::AlignedTickDelayNs.
int64_t NextAlignedTick(int64_t NowWallNs, uint32_t IntervalMs);
