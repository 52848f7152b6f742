#include "platform/forms/ExtCtrls.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/forms/Backend.h"
#include "platform/forms/Forms.h"

namespace {

// The layer's state is never destroyed: forms (and their timers) left at exit
// are freed by the application object's destructor, which may run after any
// function-local static of this file would have gone.
TTimerClock& ClockHook() {
  static auto* Hook = new TTimerClock;
  return *Hook;
}

int64_t ClockNs(bool Wall) {
  if (ClockHook())
    return ClockHook()(Wall);
  using namespace std::chrono;
  if (Wall)
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// An armed timer; the arming number tells a timer that was stopped and armed
// again (or freed and another made at the same address) from the one that was
// seen when a round of ticks began.
struct TArmed {
  TTimer* Timer;
  uint64_t Arming;
};

std::vector<TArmed>& Armed() {
  static auto* List = new std::vector<TArmed>;
  return *List;
}

uint64_t NextArming() {
  static uint64_t Counter = 0;
  return ++Counter;
}

bool StillArmed(const TArmed& Entry) {
  const auto& List = Armed();
  return std::any_of(List.begin(), List.end(), [&](const TArmed& A) {
    return A.Timer == Entry.Timer && A.Arming == Entry.Arming;
  });
}

int64_t AlignedPeriodNs(uint32_t IntervalMs) {
  int64_t Seconds = std::max<int64_t>(1, (static_cast<int64_t>(IntervalMs) + 999) / 1000);
  return Seconds * 1'000'000'000;
}

} // namespace

void SetTimerClockHook(TTimerClock Hook) {
  ClockHook() = std::move(Hook);
}

int64_t NextAlignedTick(int64_t NowWallNs, uint32_t IntervalMs) {
  int64_t Period = AlignedPeriodNs(IntervalMs);
  int64_t Base = NowWallNs - FormsLimits::AlignedTickDelayNs;
  // Floor division, so instants before the epoch work too.
  int64_t Index = Base / Period - ((Base % Period) < 0 ? 1 : 0);
  return (Index + 1) * Period + FormsLimits::AlignedTickDelayNs;
}

// Reaches into TTimer and TApplication for the dispatch below.
struct TTimerAccess {
  static int64_t Now(const TTimer& T) { return ClockNs(T.FAlignToSecond); }

  static int64_t Remaining(TTimer& T) {
    int64_t Now = TTimerAccess::Now(T);
    int64_t Left = T.FDue - Now;
    // A wall clock stepped back would otherwise hold the timer for as long.
    if (T.FAlignToSecond && Left > AlignedPeriodNs(T.FInterval) + FormsLimits::AlignedTickDelayNs +
                                       FormsLimits::ClockStepToleranceNs) {
      T.FDue = NextAlignedTick(Now, T.FInterval);
      Left = T.FDue - Now;
    }
    return std::max<int64_t>(0, Left);
  }

  // Sets the due time of the tick after the one being delivered now. A plain
  // timer keeps its phase and drops the periods already gone by; an aligned
  // one takes the next second boundary.
  static void ScheduleNext(TTimer& T) {
    int64_t Now = TTimerAccess::Now(T);
    if (T.FAlignToSecond) {
      T.FDue = NextAlignedTick(Now, T.FInterval);
    } else {
      int64_t Period = static_cast<int64_t>(T.FInterval) * 1'000'000;
      if (T.FDue + Period > Now)
        T.FDue += Period;
      else
        T.FDue += ((Now - T.FDue) / Period + 1) * Period;
    }
  }

  // After the handler: an aligned timer whose next boundary passed while the
  // handler ran skips it (and any others it covered).
  static void AfterTick(TTimer& T) {
    if (!T.FAlignToSecond)
      return;
    int64_t Now = TTimerAccess::Now(T);
    if (T.FDue <= Now)
      T.FDue = NextAlignedTick(Now, T.FInterval);
  }

  static void Tick(TTimer& T) { T.Timer(); }
  static uint64_t Arming(const TTimer& T) { return T.FArming; }

  static void Notify() {
    if (Application->FBackend != nullptr)
      Application->FBackend->TimersChanged();
  }
};

int64_t forms_detail::NanosUntilNextTick() {
  int64_t Best = -1;
  for (const TArmed& A : Armed()) {
    int64_t Left = TTimerAccess::Remaining(*A.Timer);
    if (Best < 0 || Left < Best)
      Best = Left;
  }
  return Best;
}

void forms_detail::DispatchDueTicks() {
  // Once the loop is told to end, no further work starts.
  if (Application->Terminated())
    return;
  // Handlers may free timers, arm others, or come back here through
  // ProcessMessages, so the round works on a copy and checks each entry.
  std::vector<TArmed> Round = Armed();
  for (const TArmed& Entry : Round) {
    if (!StillArmed(Entry))
      continue;
    TTimer& T = *Entry.Timer;
    if (TTimerAccess::Remaining(T) > 0)
      continue;
    TTimerAccess::ScheduleNext(T);
    TTimerAccess::Notify();
    try {
      TTimerAccess::Tick(T);
    } catch (...) {
      Application->HandleException(&T);
    }
    if (StillArmed(Entry)) {
      TTimerAccess::AfterTick(T);
      TTimerAccess::Notify();
    }
  }
}

// ---------------------------------------------------------------- TTimer

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
  UpdateTimer();
}

TTimer::~TTimer() {
  FEnabled = false;
  UpdateTimer();
}

void TTimer::SetInterval(uint32_t Value) {
  if (Value == FInterval)
    return;
  FInterval = Value;
  UpdateTimer();
}

void TTimer::SetEnabled(bool Value) {
  if (Value == FEnabled)
    return;
  FEnabled = Value;
  UpdateTimer();
}

void TTimer::SetAlignToSecond(bool Value) {
  if (Value == FAlignToSecond)
    return;
  FAlignToSecond = Value;
  UpdateTimer();
}

void TTimer::Timer() {
  // A handler may free its own timer, and with it OnTimer: run a copy.
  if (TNotifyEvent Handler = OnTimer)
    Handler(this);
}

void TTimer::UpdateTimer() {
  auto& List = Armed();
  List.erase(
      std::remove_if(List.begin(), List.end(), [this](const TArmed& A) { return A.Timer == this; }),
      List.end());
  if (FEnabled && FInterval > 0 && !InState(csDestroying)) {
    int64_t Now = TTimerAccess::Now(*this);
    FDue = FAlignToSecond ? NextAlignedTick(Now, FInterval)
                          : Now + static_cast<int64_t>(FInterval) * 1'000'000;
    FArming = NextArming();
    List.push_back({this, FArming});
  }
  TTimerAccess::Notify();
}
