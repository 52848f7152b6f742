// The deadline of a whole exchange (TransferTimeout). Only the waits for data
// and the connect look at it: those are where a slow peer holds us.
#include <algorithm>
#include <chrono>

#include "platform/rtl/SysUtils.h"
#include "transport/IdTCPConnection.h"

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

void TIdTCPConnection::BeginTransfer() {
  if (FTransferDepth++ > 0)
    return;
  FTransferDeadlineNs =
      TransferTimeout > 0 ? SteadyNowNs() + int64_t{TransferTimeout} * 1'000'000 : 0;
}

void TIdTCPConnection::EndTransfer() {
  if (FTransferDepth > 0 && --FTransferDepth == 0)
    FTransferDeadlineNs = 0;
}

int32_t TIdTCPConnection::TransferTimeLeft() {
  if (FTransferDeadlineNs == 0)
    return WaitForever;
  const int64_t leftNs = FTransferDeadlineNs - SteadyNowNs();
  if (leftNs <= 0)
    RaiseTransferTimeout();
  // Rounded up: a wait of this length surely reaches the deadline.
  return static_cast<int32_t>(std::min<int64_t>((leftNs + 999'999) / 1'000'000, INT32_MAX));
}

void TIdTCPConnection::RaiseTransferTimeout() {
  try {
    CloseSocketHandle();
  } catch (...) {
    // The time-out is the news; a failing close would only hide it.
  }
  throw EIdTransferTimeout(Format(RSTransferTimeout, {TransferTimeout}));
}
