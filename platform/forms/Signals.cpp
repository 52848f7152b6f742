#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/forms/Backend.h"
#include "platform/forms/FormsLimits.h"
#include "platform/rtl/SysUtils.h"

namespace {

// Written only by the signal handler, read by the loop: the self-pipe lets a
// blocked wait see the signal without any thread of its own.
int PipeFds[2] = {-1, -1};
volatile sig_atomic_t Pending = 0;
struct sigaction Previous[2];
int Installed = 0;
constexpr int Signals[2] = {SIGINT, SIGTERM};

forms_detail::TForcedExitCleanup Cleanup = nullptr;
struct sigaction PreviousAlarm;

// The grace period is over and the loop never got back to see the request: a
// handler is stuck (a camera trickling bytes, a hung disk). Waiting longer
// would make the user reach for SIGKILL, which cleans up nothing.
void OnGraceOver(int) {
  if (Cleanup != nullptr)
    Cleanup();
  _exit(0);
}

void OnSignal(int Signal) {
  if (Pending) {
    // A second request while the first is not yet served (a handler stuck in
    // a long call): give up politely and let the default action end us.
    std::signal(Signal, SIG_DFL);
    std::raise(Signal);
    return;
  }
  Pending = 1;
  int Saved = errno;
  alarm(FormsLimits::TerminationGraceSecs);
  char Byte = 1;
  [[maybe_unused]] ssize_t Ignored = write(PipeFds[1], &Byte, 1);
  errno = Saved;
}

void EnsurePipe() {
  if (PipeFds[0] >= 0)
    return;
  if (pipe2(PipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw Exception("Cannot create the signal pipe");
}

} // namespace

forms_detail::TTerminationSignals::TTerminationSignals() {
  EnsurePipe();
  // Nested runs share the outer run's handlers.
  if (Installed++ > 0)
    return;
  Pending = 0;
  struct sigaction Action {};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  // Restarting keeps blocking calls inside tick handlers from failing with
  // EINTR; the loop sees the pipe once the handler returns.
  Action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i)
    sigaction(Signals[i], &Action, &Previous[i]);
  struct sigaction Alarm {};
  Alarm.sa_handler = OnGraceOver;
  sigemptyset(&Alarm.sa_mask);
  sigaction(SIGALRM, &Alarm, &PreviousAlarm);
}

forms_detail::TTerminationSignals::~TTerminationSignals() {
  if (--Installed > 0)
    return;
  // The loop has ended: what is left is quick and should run to its end.
  alarm(0);
  sigaction(SIGALRM, &PreviousAlarm, nullptr);
  for (int i = 0; i < 2; ++i)
    sigaction(Signals[i], &Previous[i], nullptr);
  ConsumeTerminationSignal();
}

int forms_detail::TerminationSignalFd() {
  EnsurePipe();
  return PipeFds[0];
}

bool forms_detail::ConsumeTerminationSignal() {
  if (PipeFds[0] < 0)
    return false;
  bool Got = false;
  char Buffer[64];
  while (read(PipeFds[0], Buffer, sizeof Buffer) > 0)
    Got = true;
  return Got;
}

void forms_detail::SetForcedExitCleanup(TForcedExitCleanup ACleanup) {
  Cleanup = ACleanup;
}
