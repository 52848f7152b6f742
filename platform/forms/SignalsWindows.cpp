// Ending the loop from the console on Windows: Ctrl-C, Ctrl-Break, closing
// the console window, logging off and shutting down. The system calls the
// handler on a thread of its own, so the handler only sets an event and wakes
// the loop; the loop ends the application on its own thread.
#ifdef _WIN32

#include <atomic>

#include "platform/forms/Backend.h"
#include "platform/forms/FormsLimits.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/WindowsHeaders.h"

namespace {

HANDLE RequestEvent = nullptr; // set by the handler, reset by Consume
HANDLE LoopEndedEvent = nullptr;
std::atomic<bool> Pending{false};
std::atomic<forms_detail::TTerminationWake> Wake{nullptr};
std::atomic<forms_detail::TForcedExitCleanup> Cleanup{nullptr};
int Installed = 0;

void EnsureEvents() {
  if (RequestEvent != nullptr)
    return;
  RequestEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LoopEndedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (RequestEvent == nullptr || LoopEndedEvent == nullptr)
    throw Exception("Cannot create the termination events");
}

BOOL WINAPI OnConsoleEvent(DWORD Event) {
  if (Pending.exchange(true)) {
    // A second request while the first is not yet served (a handler stuck in
    // a long call): the system's default handler ends the process.
    return FALSE;
  }
  SetEvent(RequestEvent);
  if (forms_detail::TTerminationWake W = Wake.load())
    W();
  // The grace period: a loop stuck in a slow exchange is not waited for,
  // since the user would otherwise reach for the task manager, which cleans
  // up nothing. Ending the process from here skips the static destructors,
  // which could wait on the stuck thread.
  if (WaitForSingleObject(LoopEndedEvent, FormsLimits::TerminationGraceSecs * 1000) !=
      WAIT_OBJECT_0) {
    if (forms_detail::TForcedExitCleanup C = Cleanup.load())
      C();
    TerminateProcess(GetCurrentProcess(), 0);
  }
  // Returning from a close, log-off or shut-down event ends the process at
  // once; the main thread is finishing its clean-up and ends it itself.
  if (Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

} // namespace

forms_detail::TTerminationSignals::TTerminationSignals() {
  EnsureEvents();
  // Nested runs share the outer run's handler.
  if (Installed++ > 0)
    return;
  Pending = false;
  ResetEvent(LoopEndedEvent);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

forms_detail::TTerminationSignals::~TTerminationSignals() {
  if (--Installed > 0)
    return;
  // The loop has ended: what is left is quick and should run to its end.
  SetEvent(LoopEndedEvent);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  ConsumeTerminationSignal();
}

void* forms_detail::TerminationEvent() {
  EnsureEvents();
  return RequestEvent;
}

void forms_detail::SetTerminationWake(TTerminationWake AWake) {
  Wake = AWake;
}

bool forms_detail::ConsumeTerminationSignal() {
  if (RequestEvent == nullptr)
    return false;
  const bool Got = WaitForSingleObject(RequestEvent, 0) == WAIT_OBJECT_0;
  ResetEvent(RequestEvent);
  return Got;
}

void forms_detail::SetForcedExitCleanup(TForcedExitCleanup ACleanup) {
  Cleanup = ACleanup;
}

#endif
