/*
 * Keeps the steps in a fixed table of atomics, so a signal handler can walk it without a lock.
 */
#include "recorder/ForcedExit.h"

#include <atomic>

#include "platform/forms/Forms.h"

namespace {

constexpr int MaxSteps = 8;
std::atomic<TForcedExitStep> Steps[MaxSteps];

void RunSteps() {
  for (std::atomic<TForcedExitStep>& S : Steps)
    if (TForcedExitStep Step = S.load())
      Step();
}

} // namespace

void AddForcedExitStep(TForcedExitStep Step) {
  for (std::atomic<TForcedExitStep>& S : Steps) {
    TForcedExitStep Expected = nullptr;
    // A failed exchange leaves the slot's value in Expected, which catches the same step added
    // concurrently.
    if (S.load() == Step || S.compare_exchange_strong(Expected, Step) || Expected == Step)
      break;
  }
  SetForcedExitCleanup(RunSteps);
}

void RunForcedExitSteps() {
  RunSteps();
}
