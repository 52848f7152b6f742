#include "transport/IdComponent.h"

#include <algorithm>
#include <mutex>

#include "stack/IdStack.h"

int32_t LiveComponentCount = 0;

namespace {
// Components may be made and freed on several threads at once (a recorder
// runs a client per camera, each on a thread of its own): the count and the
// stack it keeps alive change together.
std::mutex StackUsersLock;
} // namespace

const char* IdStatusText(TIdStatus AStatus) {
  static const char* const Texts[] = {RSStatusResolving,    RSStatusConnecting,
                                      RSStatusConnected,    RSStatusDisconnecting,
                                      RSStatusDisconnected, RSStatusText};
  return AStatus <= stText ? Texts[AStatus] : "";
}

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) {
  std::lock_guard<std::mutex> Lock(StackUsersLock);
  if (ProcessStack == nullptr)
    ProcessStack = TIdStack::CreatePlatformStack().release();
  ++LiveComponentCount;
}

TIdComponent::~TIdComponent() {
  // Subclasses have closed their sockets by now; owned components that are
  // network components still hold their own count, so the stack outlives them.
  std::lock_guard<std::mutex> Lock(StackUsersLock);
  if (--LiveComponentCount == 0) {
    TIdStack* stack = ProcessStack;
    ProcessStack = nullptr;
    delete stack;
  }
}

void TIdComponent::NotifyStatus(TIdStatus AStatus, std::initializer_list<TFormatArg> AArgs) {
  if (!OnStatus)
    return;
  std::string text = Format(IdStatusText(AStatus), AArgs);
  OnStatus(this, AStatus, text);
}

void TIdComponent::StartWork(TWorkMode AWorkMode, int32_t ASize) {
  TIdWorkCounter& c = WorkCounters[AWorkMode];
  if (++c.WorkLevel != 1)
    return;
  c.WorkCountMax = ASize;
  c.WorkCount = 0;
  if (OnWorkBegin)
    OnWorkBegin(this, AWorkMode, ASize);
}

void TIdComponent::ReportWork(TWorkMode AWorkMode, int32_t ACount) {
  TIdWorkCounter& c = WorkCounters[AWorkMode];
  if (c.WorkLevel <= 0)
    return;
  // A transfer past 2 GiB saturates rather than wrapping into negative counts.
  int64_t total = int64_t(c.WorkCount) + ACount;
  c.WorkCount = static_cast<int32_t>(std::clamp<int64_t>(total, INT32_MIN, INT32_MAX));
  if (OnWork)
    OnWork(this, AWorkMode, c.WorkCount);
}

void TIdComponent::FinishWork(TWorkMode AWorkMode) {
  TIdWorkCounter& c = WorkCounters[AWorkMode];
  // The end handler still sees the bracket open; if it throws, the level stays.
  if (c.WorkLevel == 1 && OnWorkEnd)
    OnWorkEnd(this, AWorkMode);
  --c.WorkLevel;
}
