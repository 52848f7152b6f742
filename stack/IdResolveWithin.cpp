#include "stack/IdResolveWithin.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "stack/IdWinsock.h"

namespace {

// Lookups still running after their caller gave up: each holds a thread
// until the system's own time-outs end it. Past this many a new lookup fails
// at once instead of adding another.
constexpr int MaxAbandonedLookups = 4;
std::mutex AbandonedLock;
int Abandoned = 0;

struct TLookup {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool GivenUp = false;
  uint32_t Address = 0;
  int32_t Error = 0;
};

} // namespace

std::string HostToAddressWithin(TIdStack& AStack, const std::string& AHost, int32_t ATimeOut) {
  if (ATimeOut == WaitForever || AnsiSameText(AHost, "LOCALHOST") ||
      TIdStack::IsDottedQuad(AHost) || AHost.find('\0') != std::string::npos)
    return AStack.HostToAddress(AHost);
  {
    std::lock_guard<std::mutex> Guard(AbandonedLock);
    if (Abandoned >= MaxAbandonedLookups)
      AStack.RaiseErrorCode(WSATRY_AGAIN);
  }
  auto Lookup = std::make_shared<TLookup>();
  // The socket library's own entries, as the stack calls them; the error is
  // the worker thread's own.
  std::thread([Lookup, Host = AHost, Resolve = SocketEntryPoints.gethostbyname,
               LastError = SocketEntryPoints.WSAGetLastError] {
    const auto* Found = Resolve(Host.c_str());
    std::lock_guard<std::mutex> Guard(Lookup->Lock);
    if (Found == nullptr)
      Lookup->Error = LastError();
    else if (Found->h_addr_list == nullptr || Found->h_addr_list[0] == nullptr)
      Lookup->Error = WSANO_DATA;
    else
      std::memcpy(&Lookup->Address, Found->h_addr_list[0], sizeof Lookup->Address);
    Lookup->Finished = true;
    if (Lookup->GivenUp) {
      std::lock_guard<std::mutex> Count(AbandonedLock);
      --Abandoned;
    }
    Lookup->Done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> Guard(Lookup->Lock);
  if (!Lookup->Done.wait_for(Guard, std::chrono::milliseconds(ATimeOut),
                             [&] { return Lookup->Finished; })) {
    Lookup->GivenUp = true;
    {
      std::lock_guard<std::mutex> Count(AbandonedLock);
      ++Abandoned;
    }
    Guard.unlock();
    AStack.RaiseErrorCode(WSATRY_AGAIN);
  }
  if (Lookup->Error != 0) {
    const int32_t Error = Lookup->Error;
    Guard.unlock();
    AStack.RaiseErrorCode(Error);
  }
  return AStack.FormatAddress(Lookup->Address);
}
