// The deadlines of a whole exchange (TransferTimeout) and of the connection's
// set-up (ConnectTimeout). Only the waits for data, the connect, the sends and
// a secure channel's reads and writes look at them: those are where a slow
// peer holds us.
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>

#include "platform/rtl/SysUtils.h"
#include "transport/IdDeadline.h"
#include "transport/IdTCPConnection.h"

namespace {

int64_t SteadyNowNs() {
  return IdSteadyNowNs();
}

// "2 s", "1.5 s", "0.05 s": the time-out as a user gave it, in seconds.
std::string SecondsText(int32_t AMs) {
  std::string text = IntToStr(AMs / 1000);
  if (AMs % 1000 != 0) {
    std::string fraction = IntToStr(1000 + AMs % 1000).substr(1);
    while (fraction.back() == '0')
      fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

} // namespace

void TIdTCPConnection::BeginSetup(int32_t ATimeOut) {
  FSetupTimeout = ATimeOut;
  FSetupDeadlineNs = ATimeOut > 0 ? SteadyNowNs() + int64_t{ATimeOut} * 1'000'000 : 0;
}

void TIdTCPConnection::EndSetup() {
  FSetupDeadlineNs = 0;
  SetupWaiting.clear();
}

void TIdTCPConnection::RaiseSetupTimeout() {
  const std::string waiting =
      SetupWaiting.empty() ? std::string("Connection set-up did not finish") : SetupWaiting;
  try {
    CloseSocketHandle();
  } catch (...) {
  }
  throw EIdConnectTimeout(waiting + " within " + SecondsText(FSetupTimeout));
}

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

int32_t TIdTCPConnection::SendWithinTransfer(const char* AData, int32_t AByteCount,
                                             int32_t AFlags) {
  // A peer that stops reading must not hold a send past the deadline: each
  // send takes only what the socket has room for now, and a wait for room
  // ends at the deadline. Room is looked for only when there was none, so a
  // send that fits costs no more than before.
  const TSocket socket = SocketHandle->OsSocket();
  for (;;) {
    // A trickling reader takes a little of each send: the deadline is looked
    // at before each of them too.
    TransferTimeLeft();
#ifndef _WIN32
    const int32_t count = SocketHandle->SendBytes(AData, AByteCount, AFlags | MSG_DONTWAIT);
    const int32_t error = count < 0 ? ProcessStack->SockLastError() : 0;
#else
    // Winsock has no per-call flag for it: the socket stops blocking for this send.
    ProcessStack->CheckResult(ProcessStack->SockSetBlocking(socket, false));
    const int32_t count = SocketHandle->SendBytes(AData, AByteCount, AFlags);
    const int32_t error = count < 0 ? ProcessStack->SockLastError() : 0;
    ProcessStack->CheckResult(ProcessStack->SockSetBlocking(socket, true));
#endif
    if (error != WSAEWOULDBLOCK)
      return count;
    TList writable;
    writable.Add(SocketToListItem(socket));
    if (ProcessStack->SockSelect(nullptr, &writable, nullptr, TransferTimeLeft()) == 0)
      RaiseTransferTimeout();
  }
}
