#include "transport/IdTCPConnection.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "stack/IdStackWinsock.h"
#include "transport/IdAntiFreezeBase.h"
#include "transport/IdDeadline.h"

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner) : TIdComponent(AOwner) {
  SocketHandle = std::make_unique<TIdSocketHandle>(nullptr);
  ReplyLines = std::make_unique<TStringList>();
  ReceiveChunk = std::make_unique<TIdBuffer>();
  SetRecvBufferSize(IdDefaultRecvBufferSize);
  SendBufferSize = IdDefaultSendBufferSize;
  InputQueue = std::make_unique<TIdBuffer>();
}

TIdTCPConnection::~TIdTCPConnection() {
  InputQueue.reset();
  ReceiveChunk.reset();
  ReplyLines.reset();
  SocketHandle.reset();
}

// ---------------------------------------------------------------- properties

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  FIntercept = AValue;
  if (AValue != nullptr)
    AValue->FreeNotification(this);
  else
    FInterceptEnabled = false;
}

void TIdTCPConnection::SetInterceptEnabled(bool AValue) {
  // A stored form may set the flag before the intercept is linked.
  if (AValue && FIntercept == nullptr && !InState(csLoading))
    throw EIdInterceptPropIsNil();
  FInterceptEnabled = AValue;
}

void TIdTCPConnection::SetRecvBufferSize(int32_t AValue) {
  ReceiveChunk->SetSize(std::max<int32_t>(AValue, 1));
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
  TIdComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent != nullptr && AComponent == FIntercept)
    SetIntercept(nullptr);
}

// ---------------------------------------------------------------- state

void TIdTCPConnection::FireDisconnected() {
  if (OnDisconnected)
    OnDisconnected(this);
}

void TIdTCPConnection::ResetForConnect() {
  SocketHandle->ClearBinding(true);
  InputQueue->Clear();
  PeerClosed = false;
}

void TIdTCPConnection::CheckPeerClosed(bool ARaiseIfClosed, bool AIgnoreBuffer) {
  if (!PeerClosed && SocketHandle->HasSocket())
    return;
  if (SocketHandle->HasSocket())
    CloseSocketHandle();
  if (ARaiseIfClosed && (InputQueue->Size() == 0 || AIgnoreBuffer))
    throw EIdConnClosedGracefully();
}

void TIdTCPConnection::PollPeerClosed(bool ARaiseIfClosed) {
  ReceiveFromSocket(ARaiseIfClosed, 1, true, nullptr);
}

bool TIdTCPConnection::IsConnected() {
  CheckPeerClosed(false, false);
  return SocketHandle->HasSocket();
}

void TIdTCPConnection::CloseConnection() {
  CloseSocketHandle();
}

void TIdTCPConnection::CloseSocketHandle() {
  FHeldSend.clear();
  if (SocketHandle->HasSocket()) {
    NotifyStatus(stDisconnecting, {SocketHandle->RemoteIP()});
    SocketHandle->CloseOsSocket(true);
    PeerClosed = true;
    // The address is gone by now; the text has no placeholder anyway.
    NotifyStatus(stDisconnected, {SocketHandle->RemoteIP()});
    FireDisconnected();
  }
  if (InterceptActive())
    FIntercept->HookDisconnect();
}

// ---------------------------------------------------------------- receiving

int32_t TIdTCPConnection::ReceiveFromSocket(bool ARaiseIfClosed, int32_t ATimeOut,
                                            bool AAppendToInput, TIdBuffer* ADestination) {
  CheckPeerClosed(ARaiseIfClosed, false);
  if (!IsConnected())
    return 0;
  // An answer cannot come to a message that has not left.
  SendHeld();
  TIdBuffer* dest = ADestination != nullptr ? ADestination : ReceiveChunk.get();

  // ReadTimeout only bounds the waits that would otherwise have none.
  const bool bounded = ATimeOut == WaitForever && ReadTimeout > 0;
  int32_t wait = bounded ? ReadTimeout : ATimeOut;
  // The set-up's and the transfer's deadlines cut any wait that would reach
  // past them.
  int32_t setupLeft = WaitForever;
  if (FSetupDeadlineNs != 0) {
    setupLeft = IdMsUntil(FSetupDeadlineNs);
    if (setupLeft == 0)
      RaiseSetupTimeout();
  }
  const bool untilSetup = setupLeft != WaitForever && (wait == WaitForever || setupLeft < wait);
  if (untilSetup)
    wait = setupLeft;
  const int32_t left = TransferTimeLeft();
  const bool untilDeadline = left != WaitForever && (wait == WaitForever || left < wait);
  if (untilDeadline)
    wait = left;
  // A wait without limit, with no anti-freeze to serve and no intercept taking
  // the receive, is what the blocking receive does anyway: one call less.
  const bool receiveWaits = wait == WaitForever &&
                            !(InterceptActive() && FIntercept->HandlesReceive) &&
                            (CurrentAntiFreeze == nullptr || !CurrentAntiFreeze->Active);
  // Bytes the intercept already holds would wait for a socket that stays quiet.
  const bool interceptHolds =
      InterceptActive() && FIntercept->HandlesReceive && FIntercept->HasPendingInput();
  // Within a known-length read, an intercept that bounds its own waits waits
  // alone: it can wait for a whole batch of what is sure to come, where a wait
  // here would end at its first segment.
  const bool interceptWaits = InterceptActive() && FIntercept->HandlesReceive &&
                              FIntercept->WaitsForInput && FExpectedInput > 0 &&
                              ATimeOut == WaitForever && FSetupDeadlineNs == 0 &&
                              (CurrentAntiFreeze == nullptr || !CurrentAntiFreeze->Active);
  if (!receiveWaits && !interceptHolds && !interceptWaits && !SocketHandle->WaitReadable(wait)) {
    if (untilDeadline)
      RaiseTransferTimeout();
    if (untilSetup)
      RaiseSetupTimeout();
    if (bounded)
      throw EIdReadTimeout();
    return 0;
  }

  // Bytes bound for the input queue are received at its end: a receive into
  // the scratch area and a copy from there would cost a second pass over
  // every byte that is read by line (header blocks, chunked bodies).
  const bool intoQueue = AAppendToInput && ADestination == nullptr;
  const int64_t queued = InputQueue->Size();
  char* area;
  int32_t size;
  if (intoQueue) {
    size = RecvBufferSize();
    InputQueue->SetSize(queued + size);
    area = InputQueue->Memory() + queued;
  } else {
    size = static_cast<int32_t>(dest->Size());
    area = dest->Memory();
  }
  int32_t count;
  try {
    if (InterceptActive() && FIntercept->HandlesReceive) {
      FIntercept->TransferDeadlineNs = FTransferDeadlineNs;
      FIntercept->ExpectedBytes = FExpectedInput;
      count = FIntercept->HookReceive(area, size);
      if (count < SOCKET_ERROR || count > size)
        throw EIdTCPConnectionError(RSInterceptBadCount);
    } else {
      count = SocketHandle->ReceiveBytes(area, size, 0);
    }
  } catch (const EIdTransferTimeout&) {
    if (intoQueue)
      InputQueue->SetSize(queued);
    RaiseTransferTimeout();
  } catch (...) {
    if (intoQueue)
      InputQueue->SetSize(queued);
    throw;
  }
  // The queue holds what arrived and nothing more, whatever is raised below.
  if (intoQueue)
    InputQueue->SetSize(queued + std::max(count, 0));
  PeerClosed = count == 0;

  if (count != 0) {
    if (ProcessStack->CheckResult(count, {WSAESHUTDOWN})) {
      // Shut down under us: what is queued stays readable, nothing else is.
      count = 0;
      if (SocketHandle->HasSocket())
        CloseSocketHandle();
      if (InputQueue->Size() == 0)
        ProcessStack->RaiseErrorCode(WSAESHUTDOWN);
    }
    if (ASCIIFilter)
      for (int32_t i = 0; i < count; ++i)
        area[i] = static_cast<char>(area[i] & 0x7F);
  }

  if (AAppendToInput && !intoQueue) {
    InputQueue->Seek(0, soEnd);
    InputQueue->Write(area, count);
  } else if (!AAppendToInput) {
    ReportWork(wkRead, count);
  }
  if (InterceptActive())
    FIntercept->HookDataReceived(area, count);
  CheckPeerClosed(ARaiseIfClosed, false);
  return count;
}

void TIdTCPConnection::CheckLineLength(int64_t AFound, size_t ATermLength, bool ADropCR) {
  if (MaxLineLength <= 0)
    return;
  const int64_t queued = InputQueue->Size();
  int64_t shortest;
  if (AFound >= 0) {
    const bool cr = ADropCR && AFound > 0 && InputQueue->Memory()[AFound - 1] == '\r';
    shortest = AFound - (cr ? 1 : 0);
  } else {
    // No terminator yet: it can begin no earlier than the last len-1 bytes.
    shortest = queued - static_cast<int64_t>(ATermLength) + 1 - (ADropCR ? 1 : 0);
  }
  if (shortest > MaxLineLength)
    throw EIdLineTooLong();
}

std::string TIdTCPConnection::ReadLine(const std::string& ATerminator, int32_t ATimeOut) {
  const std::string terminator = ATerminator.empty() ? std::string("\n") : ATerminator;
  const bool dropCR = ATerminator.empty();
  LineTimedOut = false;
  int64_t found;
  for (;;) {
    // The queue remembers how far it has searched, so each byte is looked at once.
    found = InputQueue->Size() != 0 ? InputQueue->Find(terminator) : -1;
    CheckLineLength(found, terminator.size(), dropCR);
    // A line the 32-bit counts below cannot take is refused whole, never
    // handed out cut or as a run of NUL bytes.
    if (found >= 0 && found + static_cast<int64_t>(terminator.size()) > IdMaxLineBytes)
      throw EIdLineTooLong();
    if (found >= 0)
      break;
    CheckPeerClosed(true, true);
    int32_t count = ReceiveFromSocket(true, ATimeOut, true, nullptr);
    LineTimedOut = count == 0;
    if (count == 0)
      return {};
  }
  std::string line = ExtractInput(static_cast<int32_t>(found + terminator.size()));
  line.resize(static_cast<size_t>(found));
  if (dropCR && !line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

std::string TIdTCPConnection::ReadNonBlankLine() {
  for (;;) {
    std::string line = Trim(ReadLine("", WaitForever));
    if (!line.empty())
      return line;
  }
}

void TIdTCPConnection::ReadExact(void* ABuffer, int32_t AByteCount) {
  if (AByteCount <= 0 || ABuffer == nullptr)
    return;
  while (InputSize() < AByteCount) {
    ReceiveFromSocket(true, WaitForever, true, nullptr);
    // Closed with too few bytes queued: no receive can ever complete the
    // block, so say so instead of asking again forever.
    if (InputSize() < AByteCount && !SocketHandle->HasSocket())
      throw EIdConnClosedGracefully();
  }
  std::memcpy(ABuffer, InputQueue->Memory(), static_cast<size_t>(AByteCount));
  ConsumeInput(AByteCount);
}

int32_t TIdTCPConnection::ReadInt32(bool ANetworkOrder) {
  uint32_t value = 0;
  ReadExact(&value, 4);
  if (ANetworkOrder)
    value = ProcessStack->NetToHost32(value);
  return static_cast<int32_t>(value);
}

std::string TIdTCPConnection::ExtractInput(int32_t AByteCount) {
  if (AByteCount > InputSize())
    throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
  if (AByteCount < 0)
    return {};
  // Taking nothing still reports the running total (the last step of a read
  // until the close does exactly that).
  std::string result;
  if (AByteCount > 0)
    result.assign(InputQueue->Memory(), static_cast<size_t>(AByteCount));
  ConsumeInput(AByteCount);
  return result;
}

void TIdTCPConnection::ConsumeInput(int32_t AByteCount) {
  InputQueue->DiscardFront(AByteCount);
  ReportWork(wkRead, AByteCount);
}

namespace {

// Clears the connection's expectation when the read ends, however it ends.
class TExpectedInput {
public:
  explicit TExpectedInput(int64_t& AExpected) : FExpected(AExpected) {}
  ~TExpectedInput() { FExpected = 0; }
  TExpectedInput(const TExpectedInput&) = delete;
  TExpectedInput& operator=(const TExpectedInput&) = delete;

private:
  int64_t& FExpected;
};

} // namespace

void TIdTCPConnection::ReadIntoStream(TStream& AStream, int32_t AByteCount, bool AReadUntilClosed) {
  if (AByteCount == -1 && !AReadUntilClosed) {
    AByteCount = ReadInt32(true);
    // Read as a count, a negative prefix would end the read at once and leave
    // the body queued to be taken for the next message.
    if (AByteCount < 0)
      throw EIdTCPConnectionError(Format(RSNegativeLengthPrefix, {AByteCount}));
  }
  if (AByteCount >= 0) {
    // Sized once up front; what never comes is cut off at the end.
    const int64_t pos = AStream.Position();
    AStream.SetSize(pos + AByteCount);
    if (AStream.Position() != pos)
      AStream.SetPosition(pos);
  }
  StartWork(wkRead, AReadUntilClosed ? 0 : AByteCount);
  try {
    // Until the close means until the close, also past 2 GiB.
    int64_t remaining = AReadUntilClosed ? INT64_MAX : AByteCount;

    // What is already queued goes first; it is not counted as work.
    const int64_t queued = std::min<int64_t>(InputQueue->Size(), std::max<int64_t>(remaining, 0));
    if (queued > 0) {
      AStream.WriteBuffer(InputQueue->Memory(), queued);
      InputQueue->DiscardFront(queued);
      remaining -= queued;
    }

    // A plain memory stream sized above receives in place: no copy at all. A
    // subclass does not, as its own Write must see every byte.
    auto* memory = AReadUntilClosed || typeid(AStream) != typeid(TMemoryStream)
                       ? nullptr
                       : static_cast<TMemoryStream*>(&AStream);
    TIdBuffer scratch;
    // Kept apart from scratch: a window still attached to the stream's storage
    // would take the next plain receive into bytes already delivered.
    TIdBuffer window;
    TExpectedInput expected(FExpectedInput);
    while (remaining > 0 && IsConnected()) {
      if (!AReadUntilClosed)
        FExpectedInput = remaining;
      const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(remaining, RecvBufferSize()));
      int32_t count;
      const int64_t pos = AStream.Position();
      if (memory != nullptr && remaining >= IdDirectReceiveMinimum &&
          memory->Size() >= pos + chunk) {
        window.AttachExternal(memory->Memory() + pos, chunk);
        count = ReceiveFromSocket(!AReadUntilClosed, WaitForever, false, &window);
        AStream.SetPosition(pos + count);
      } else {
        if (scratch.Size() != chunk)
          scratch.SetSize(chunk);
        count = ReceiveFromSocket(!AReadUntilClosed, WaitForever, false, &scratch);
        AStream.WriteBuffer(scratch.Memory(), count);
      }
      remaining -= count;
    }
    // A known length that did not come in full is a failure, also when the
    // connection was closed before the read began.
    if (!AReadUntilClosed && remaining > 0)
      throw EIdConnClosedGracefully();
  } catch (...) {
    FinishWork(wkRead);
    throw;
  }
  FinishWork(wkRead);
  if (AStream.Size() > AStream.Position())
    AStream.SetSize(AStream.Position());
}

std::string TIdTCPConnection::ReadNextChunk() {
  if (!IsConnected())
    return {};
  ReceiveFromSocket(false, WaitForever, true, nullptr);
  return ExtractInput(InputSize());
}

std::string TIdTCPConnection::ReadUntilClosed() {
  StartWork(wkRead, 0);
  std::string result;
  try {
    while (IsConnected())
      result += ReadNextChunk();
    // Bytes that were queued when the close was noticed belong to the data too.
    if (InputSize() > 0)
      result += ExtractInput(InputSize());
  } catch (...) {
    FinishWork(wkRead);
    throw;
  }
  FinishWork(wkRead);
  return result;
}

// ---------------------------------------------------------------- sending

void TIdTCPConnection::WriteBlock(const void* ABuffer, int32_t AByteCount) {
  if (AByteCount <= 0 || ABuffer == nullptr)
    return;
  const char* data = static_cast<const char*>(ABuffer);
  // Where a send cannot tell the socket that more follows, each small write
  // would leave as a segment of its own and the last one wait for the peer's
  // delayed acknowledgement: the pieces of a message are held here instead
  // and leave with its last piece (or before the next receive).
  if (Winsock::SEND_MORE_FLAG == 0 && !(InterceptActive() && FIntercept->HandlesSend)) {
    const size_t held = FHeldSend.size() + static_cast<size_t>(AByteCount);
    if (held <= static_cast<size_t>(IdMaxHeldSendBytes) && (MoreToSend || !FHeldSend.empty())) {
      CheckPeerClosed(true, true);
      FHeldSend.append(data, static_cast<size_t>(AByteCount));
      if (!MoreToSend)
        SendHeld();
      return;
    }
    SendHeld();
  }
  SendBlock(data, AByteCount);
}

void TIdTCPConnection::SendHeld() {
  if (FHeldSend.empty())
    return;
  std::string held;
  held.swap(FHeldSend);
  SendBlock(held.data(), static_cast<int32_t>(held.size()));
}

void TIdTCPConnection::SendBlock(const char* AData, int32_t AByteCount) {
  CheckPeerClosed(true, true);
  const char* data = AData;
  int32_t pos = 0;
  while (pos < AByteCount) {
    const int32_t rest = AByteCount - pos;
    int32_t count;
    if (InterceptActive() && FIntercept->HandlesSend) {
      FIntercept->MoreToFollow = MoreToSend;
      FIntercept->TransferDeadlineNs = FTransferDeadlineNs;
      try {
        count = FIntercept->HookSend(data + pos, rest);
      } catch (const EIdTransferTimeout&) {
        RaiseTransferTimeout();
      }
      if (count < SOCKET_ERROR || count > rest)
        throw EIdTCPConnectionError(RSInterceptBadCount);
    } else {
      const int32_t flags = MoreToSend ? Winsock::SEND_MORE_FLAG : 0;
      count = FTransferDeadlineNs != 0 ? SendWithinTransfer(data + pos, rest, flags)
                                       : SocketHandle->SendBytes(data + pos, rest, flags);
      TIdAntiFreezeBase::ProcessIfActive(false, false);
    }
    PeerClosed = count == 0;
    CheckPeerClosed(true, false);
    // A send that moved nothing cannot be retried into success; unread input
    // must not keep the loop asking again.
    if (count == 0)
      throw EIdConnClosedGracefully();
    if (ProcessStack->CheckResult(count, {WSAESHUTDOWN})) {
      CloseSocketHandle();
      ProcessStack->RaiseErrorCode(WSAESHUTDOWN);
    }
    ReportWork(wkWrite, count);
    if (InterceptActive())
      FIntercept->HookDataSent(data + pos, rest);
    pos += count;
  }
}

void TIdTCPConnection::WriteText(const std::string& AText) {
  // WriteBlock counts in 32 bits: a text of 2 GiB and more goes in pieces,
  // every byte of it.
  const char* data = AText.data();
  size_t rest = AText.size();
  while (rest > 0) {
    const size_t piece = std::min<size_t>(rest, IdMaxWriteBlock);
    WriteBlock(data, static_cast<int32_t>(piece));
    data += piece;
    rest -= piece;
  }
}

void TIdTCPConnection::WriteLine(const std::string& AText) {
  WriteText(AText + "\r\n");
}

void TIdTCPConnection::WriteLines(const TStrings& AStrings) {
  for (int i = 0; i < AStrings.Count(); ++i)
    WriteLine(AStrings.Get(i));
}

void TIdTCPConnection::WriteInt32(int32_t AValue, bool ANetworkOrder) {
  uint32_t value = static_cast<uint32_t>(AValue);
  if (ANetworkOrder)
    value = ProcessStack->HostToNet32(value);
  WriteBlock(&value, 4);
}

void TIdTCPConnection::SendStream(TStream& AStream, bool AFromStart, bool AWithSizePrefix) {
  if (AFromStart)
    AStream.SetPosition(0);
  const int64_t size = AStream.Size() - AStream.Position();
  // A 32-bit prefix cannot state 2 GiB or more: refused before anything is
  // sent, rather than announce a wrong length.
  if (AWithSizePrefix && size > INT32_MAX)
    throw EIdTCPConnectionError(Format(RSStreamTooLargeForPrefix, {size}));
  if (AWithSizePrefix)
    WriteInt32(static_cast<int32_t>(size), true);
  StartWork(wkWrite, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  try {
    // A chunk below one byte would end the loop before anything was sent.
    const int32_t chunkSize = std::max<int32_t>(SendBufferSize, 1);
    TMemoryStream scratch;
    scratch.SetSize(chunkSize);
    for (;;) {
      int64_t n = std::min<int64_t>(AStream.Size() - AStream.Position(), chunkSize);
      if (n <= 0)
        break;
      n = AStream.Read(scratch.Memory(), n);
      if (n == 0)
        throw EIdNoDataToRead();
      WriteBlock(scratch.Memory(), static_cast<int32_t>(n));
    }
  } catch (...) {
    FinishWork(wkWrite);
    throw;
  }
  FinishWork(wkWrite);
}

int32_t TIdTCPConnection::SendFile(const std::string& AFileName, bool AUseTransmitFunction) {
  if (FastFileSender && !FInterceptEnabled && AUseTransmitFunction)
    return FastFileSender(SocketHandle->OsSocket(), AFileName);
  TFileStream file(AFileName, fmOpenRead | fmShareDenyNone);
  SendStream(file, true, false);
  return static_cast<int32_t>(file.Size());
}
