// Inside the window layer: what a backend (Qt window or headless) provides.
// Not for use outside platform/forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TControl;
class TForm;
class TLabel;

namespace forms_detail {

// The backend's side of one control. Update takes every property again from
// the control; SetVisible shows or hides it.
class TControlPeer {
public:
  virtual ~TControlPeer() = default;
  virtual void Update() = 0;
  virtual void SetVisible(bool Visible) = 0;

protected:
  // For peers that measure their control (an auto-sized label).
  static void StoreSize(TControl& Control, int Width, int Height);
};

class TBackend {
public:
  virtual ~TBackend() = default;
  virtual bool Headless() const = 0;

  virtual std::unique_ptr<TControlPeer> CreateFormPeer(TForm& Form) = 0;
  virtual std::unique_ptr<TControlPeer> CreateLabelPeer(TLabel& Label, TControlPeer& Parent) = 0;

  // One turn of the loop: waits until a message, a due tick or a termination
  // signal arrives, and dispatches what came.
  virtual void WaitAndDispatch() = 0;
  virtual void ProcessMessages() = 0;
  // The set of armed timers or their due times changed.
  virtual void TimersChanged() = 0;
  // The loop is to end: a blocked wait returns, open modal boxes close.
  virtual void Terminating() = 0;
  // Blocks until the user dismisses the box (headless: returns at once).
  virtual void ShowExceptionBox(const std::string& Title, const std::string& Message) = 0;
};

// Set while the application object is destroyed at process exit. Qt's own
// static objects may be gone by then, so window peers leave their widgets to
// the process end instead of deleting them.
extern bool ProcessExiting;

std::unique_ptr<TBackend> CreateHeadlessBackend();
// The headless exception box: one line on standard error with the local time.
void WriteExceptionLine(const std::string& Title, const std::string& Message);
// None when the build has no window backend.
std::unique_ptr<TBackend> CreateWindowBackend();
bool WindowBackendBuilt();

// The display the environment names (DisplayProbe.cpp). Named: one is named
// (or a Qt platform chosen); Opens: it answers a connection. Problem, when
// set, says in words why no window can be shown (Windows: no desktop a user
// sees, or no window can be made there).
struct TDisplay {
  bool Named = false;
  bool Opens = false;
  std::string Name;
  std::string Problem;
};
TDisplay ProbeDisplay();

// Timers (ExtCtrls.cpp): how long until the earliest armed timer is due (-1
// when none), and the delivery of every due tick.
int64_t NanosUntilNextTick();
void DispatchDueTicks();

// SIGINT/SIGTERM while the loop runs (Signals.cpp; SignalsWindows.cpp for the
// console's Ctrl-C and close). The read end of a pipe that a signal makes
// readable; Consume empties it and says whether a termination signal came.
class TTerminationSignals {
public:
  TTerminationSignals();
  ~TTerminationSignals();
  TTerminationSignals(const TTerminationSignals&) = delete;
  TTerminationSignals& operator=(const TTerminationSignals&) = delete;
};
#ifdef _WIN32
// Windows has no signals: Ctrl-C, Ctrl-Break and closing the console arrive
// on a thread of the system's. The event (a HANDLE) is set when one came;
// Wake, when set, is called from that thread too, to reach a loop that is not
// waiting on the event (a modal box's).
void* TerminationEvent();
using TTerminationWake = void (*)();
void SetTerminationWake(TTerminationWake Wake);
#else
int TerminationSignalFd();
#endif
// Runs inside a signal handler when the grace period after a termination
// signal is over and the loop has not ended: async-signal-safe calls only.
using TForcedExitCleanup = void (*)();
void SetForcedExitCleanup(TForcedExitCleanup ACleanup);
bool ConsumeTerminationSignal();

} // namespace forms_detail
