// What the forced end (a cycle too stuck to be waited for after a
// termination request) still does before the process goes: the window's
// partial file removed, the last metrics written. Each step runs inside a
// signal handler (on Windows, the console handler's thread): plain system
// calls on data prepared beforehand, nothing that allocates or locks.
#pragma once

using TForcedExitStep = void (*)();
// Adds a step (once, however often it is added); steps run in the order added.
void AddForcedExitStep(TForcedExitStep Step);
// Runs the steps now, for an end that cannot wait for a stuck thread.
void RunForcedExitSteps();
