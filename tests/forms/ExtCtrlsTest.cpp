#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "tests/forms/FormsFixture.h"

using TimerTest = BackendTest;
INSTANTIATE_FOR_BACKENDS(TimerTest);

TEST_P(TimerTest, NewTimerHasDefaultsAndTicksThroughTheLoop) {
  auto* Timer = new TTimer(Application);
  EXPECT_EQ(Timer->Interval(), 1000u);
  EXPECT_TRUE(Timer->Enabled());
  EXPECT_FALSE(Timer->AlignToSecond());

  Timer->SetInterval(5);
  std::vector<TObject*> Senders;
  Timer->OnTimer = [&](TObject* Sender) {
    Senders.push_back(Sender);
    if (Senders.size() == 3)
      Application->Terminate();
  };
  RunAtMost(2000);
  ASSERT_EQ(Senders.size(), 3u);
  EXPECT_EQ(Senders[0], Timer);
}

TEST_P(TimerTest, ProcessMessagesDeliversOneDueTickAndKeepsThePhase) {
  TFakeClocks Clock;
  Clock.Steady = 1000 * Sec;
  Clock.Install();
  auto* Timer = new TTimer(Application);
  Timer->SetInterval(100);
  int Ticks = 0;
  Timer->OnTimer = [&](TObject*) { ++Ticks; };

  Clock.Advance(99 * Ms);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 0) << "not due yet";

  Clock.Advance(1 * Ms);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 1);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 1) << "one tick per period";

  // Three periods go by unseen: one tick, not three, and the next stays on
  // the original phase (due at 400 ms).
  Clock.Advance(250 * Ms); // 350
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 2);
  Clock.Advance(49 * Ms); // 399
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 2);
  Clock.Advance(1 * Ms); // 400
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 3);
}

TEST_P(TimerTest, StoppedTimersGiveNoTicks) {
  TFakeClocks Clock;
  Clock.Install();
  int Ticks = 0;
  auto* Disabled = new TTimer(Application);
  Disabled->SetEnabled(false);
  Disabled->OnTimer = [&](TObject*) { ++Ticks; };
  auto* Zero = new TTimer(Application);
  Zero->SetInterval(0);
  Zero->OnTimer = [&](TObject*) { ++Ticks; };
  Clock.Advance(10 * Sec);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 0);

  // Enabling starts a fresh period from now.
  Disabled->SetEnabled(true);
  Clock.Advance(999 * Ms);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 0);
  Clock.Advance(1 * Ms);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 1);
}

TEST_P(TimerTest, HandlerMayFreeOrStopTimers) {
  TFakeClocks Clock;
  Clock.Install();
  auto* SelfFreeing = new TTimer(Application);
  auto* Victim = new TTimer(Application);
  int VictimTicks = 0;
  SelfFreeing->OnTimer = [&](TObject* Sender) {
    delete Sender;
    delete Victim;
  };
  Victim->OnTimer = [&](TObject*) { ++VictimTicks; };
  Clock.Advance(1 * Sec);
  Application->ProcessMessages();
  EXPECT_EQ(VictimTicks, 0) << "a timer freed in the same round must not tick";
  EXPECT_EQ(Application->ComponentCount(), 0);

  auto* Stopping = new TTimer(Application);
  int Ticks = 0;
  Stopping->OnTimer = [&](TObject* Sender) {
    ++Ticks;
    static_cast<TTimer*>(Sender)->SetEnabled(false);
  };
  for (int i = 0; i < 3; ++i) {
    Clock.Advance(1 * Sec);
    Application->ProcessMessages();
  }
  EXPECT_EQ(Ticks, 1);
}

TEST_P(TimerTest, ProcessMessagesInsideAHandlerDeliversAFurtherDueTick) {
  // The platform allows the nested tick; callers that must not nest guard
  // against it themselves.
  TFakeClocks Clock;
  Clock.Install();
  auto* Timer = new TTimer(Application);
  int Depth = 0;
  int MaxDepth = 0;
  int Ticks = 0;
  Timer->OnTimer = [&](TObject*) {
    ++Ticks;
    MaxDepth = std::max(MaxDepth, ++Depth);
    if (Ticks == 1) {
      Clock.Advance(1 * Sec);
      Application->ProcessMessages();
    }
    --Depth;
  };
  Clock.Advance(1 * Sec);
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 2);
  EXPECT_EQ(MaxDepth, 2);
}

TEST(AlignedTick, FallsShortlyAfterTheNextSecondOfItsPeriod) {
  const int64_t Delay = FormsLimits::AlignedTickDelayNs;
  struct Case {
    int64_t Now;
    uint32_t Interval;
    int64_t Expected;
  } Cases[] = {
      {100 * Sec, 1000, 100 * Sec + Delay},            // second just began, tick not yet
      {100 * Sec + Delay, 1000, 101 * Sec + Delay},    // exactly at a tick: the next one
      {100 * Sec + 999 * Ms, 1000, 101 * Sec + Delay}, // late in the second
      {100 * Sec + 500 * Ms, 1, 101 * Sec + Delay},    // short intervals become one second
      {100 * Sec + 500 * Ms, 1500, 102 * Sec + Delay}, // rounded up to two seconds
      {101 * Sec + 500 * Ms, 2000, 102 * Sec + Delay}, // even seconds since the epoch
      {-500 * Ms, 1000, Delay},                        // before the epoch
  };
  for (const Case& C : Cases)
    EXPECT_EQ(NextAlignedTick(C.Now, C.Interval), C.Expected) << C.Now << " / " << C.Interval;
}

TEST_P(TimerTest, AlignedTimerSkipsTheSecondsAnOverrunningHandlerCovered) {
  TFakeClocks Clock;
  Clock.Wall = 1000 * Sec + 300 * Ms;
  Clock.Install();
  auto* Timer = new TTimer(Application);
  Timer->SetAlignToSecond(true);
  std::vector<int64_t> TickTimes;
  Timer->OnTimer = [&](TObject*) {
    TickTimes.push_back(Clock.Wall);
    if (TickTimes.size() == 1)
      Clock.Wall += 2300 * Ms; // this handler runs into second 1003
  };
  auto Step = [&](int64_t To) {
    Clock.Wall = To;
    Application->ProcessMessages();
  };
  Step(1001 * Sec); // the second began, the tick waits for its short delay
  EXPECT_TRUE(TickTimes.empty());
  Step(1001 * Sec + FormsLimits::AlignedTickDelayNs);
  ASSERT_EQ(TickTimes.size(), 1u);
  // The handler returned at 1003.305: seconds 1002 and 1003 are gone.
  Step(1003 * Sec + 900 * Ms);
  EXPECT_EQ(TickTimes.size(), 1u);
  Step(1004 * Sec + FormsLimits::AlignedTickDelayNs);
  ASSERT_EQ(TickTimes.size(), 2u);
  // A tick that comes late still leaves the next on its boundary.
  Step(1005 * Sec + 700 * Ms);
  EXPECT_EQ(TickTimes.size(), 3u);
  Step(1005 * Sec + 999 * Ms);
  EXPECT_EQ(TickTimes.size(), 3u);
  Step(1006 * Sec + FormsLimits::AlignedTickDelayNs);
  EXPECT_EQ(TickTimes.size(), 4u);
}

TEST_P(TimerTest, AlignedTimerRecoversFromAWallClockSteppedBack) {
  TFakeClocks Clock;
  Clock.Wall = 5000 * Sec + 500 * Ms;
  Clock.Install();
  auto* Timer = new TTimer(Application);
  Timer->SetAlignToSecond(true);
  int Ticks = 0;
  Timer->OnTimer = [&](TObject*) { ++Ticks; };
  Clock.Wall = 1000 * Sec + 500 * Ms; // an hour and more back
  Application->ProcessMessages();
  Clock.Wall = 1001 * Sec + FormsLimits::AlignedTickDelayNs;
  Application->ProcessMessages();
  EXPECT_EQ(Ticks, 1) << "the timer waited for the old time instead";
}

TEST_P(TimerTest, AlignedTicksLandJustAfterTheWallClockSecond) {
  auto* Timer = new TTimer(Application);
  Timer->SetAlignToSecond(true);
  int64_t Offset = -1;
  Timer->OnTimer = [&](TObject*) {
    using namespace std::chrono;
    auto Now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    Offset = Now % Sec;
    Application->Terminate();
  };
  RunAtMost(1500);
  EXPECT_GE(Offset, FormsLimits::AlignedTickDelayNs);
  // Generous for loaded machines and sanitizer builds; a tick on the wrong
  // phase would land anywhere in the second.
  EXPECT_LT(Offset, 400 * Ms);
}
