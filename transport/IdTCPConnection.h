// TIdTCPConnection: a blocking, buffered byte-stream connection over one TCP
// socket. Received bytes wait in an input queue until a line, block, integer,
// stream or whole-data read takes them; writes are not buffered, each hands its
// bytes to the socket (or the intercept) before it returns.
//
// The peer's orderly close is handled in two moves: the receive or send that
// moved 0 bytes sets PeerClosed, and the CheckPeerClosed that ends the same
// step closes the local socket, firing stDisconnecting, stDisconnected and
// OnDisconnected exactly once. Reads that ask for it then raise
// EIdConnClosedGracefully once nothing usable is queued.
//
// The connection does not open sockets itself: TIdTCPClient connects
// SocketHandle (tests may connect it directly).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Classes.h"
#include "stack/IdSocketHandle.h"
#include "transport/IdBuffer.h"
#include "transport/IdComponent.h"
#include "transport/IdException.h"
#include "transport/IdIntercept.h"
#include "transport/IdLimits.h"
#include "transport/IdReply.h"

// ---------------------------------------------------------------- messages

inline constexpr const char* RSInterceptPropIsNil =
    "InterceptEnabled cannot be set to true when Intercept is nil.";
inline constexpr const char* RSNoDataToRead = "No data to read.";
inline constexpr const char* RSObjectTypeNotSupported = "Object type not supported.";
inline constexpr const char* RSInterceptPropInvalid = "Intercept value is not valid";
inline constexpr const char* RSReadTimeout = "Read timed out.";
inline constexpr const char* RSLineTooLong = "Line too long.";
inline constexpr const char* RSInterceptBadCount = "Intercept returned an invalid byte count.";
inline constexpr const char* RSTransferTimeout = "Transfer timed out after %d ms.";
inline constexpr const char* RSReplyTooLong = "Reply longer than %d lines or %d bytes.";
inline constexpr const char* RSNegativeLengthPrefix = "Negative length prefix: %d.";
inline constexpr const char* RSStreamTooLargeForPrefix =
    "Stream of %d bytes too large for a length prefix.";

// ---------------------------------------------------------------- exceptions
// EIdTCPConnectionError and EIdNotEnoughDataInBuffer live with TIdBuffer.

class EIdInterceptPropIsNil : public EIdTCPConnectionError {
public:
  explicit EIdInterceptPropIsNil(std::string AMessage = RSInterceptPropIsNil)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

class EIdNoDataToRead : public EIdTCPConnectionError {
public:
  explicit EIdNoDataToRead(std::string AMessage = RSNoDataToRead)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

class EIdObjectTypeNotSupported : public EIdTCPConnectionError {
public:
  explicit EIdObjectTypeNotSupported(std::string AMessage = RSObjectTypeNotSupported)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

class EIdInterceptPropInvalid : public EIdTCPConnectionError {
public:
  explicit EIdInterceptPropInvalid(std::string AMessage = RSInterceptPropInvalid)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

// A wait bounded by ReadTimeout ended without data.
class EIdReadTimeout : public EIdTCPConnectionError {
public:
  explicit EIdReadTimeout(std::string AMessage = RSReadTimeout)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

// A whole exchange took longer than TransferTimeout; the connection is closed.
class EIdTransferTimeout : public EIdTCPConnectionError {
public:
  explicit EIdTransferTimeout(std::string AMessage = RSTransferTimeout)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

// A line grew past MaxLineLength.
class EIdLineTooLong : public EIdTCPConnectionError {
public:
  explicit EIdLineTooLong(std::string AMessage = RSLineTooLong)
      : EIdTCPConnectionError(std::move(AMessage)) {}
};

// A numbered reply went on past IdMaxReplyLines or IdMaxReplyBytes.
class EIdReplyTooLong : public EIdTCPConnectionError {
public:
  using EIdTCPConnectionError::EIdTCPConnectionError;
};

// A wait of the connection's set-up (a proxy's answer) ran past the client's
// ConnectTimeout; the connection is closed. A socket error 10060, like the
// bounded TCP connect, with a message that names the step.
class EIdConnectTimeout : public EIdSocketError {
public:
  explicit EIdConnectTimeout(std::string AMessage) : EIdSocketError(std::move(AMessage)) {
    SocketErrorCode = WSAETIMEDOUT;
  }
};

// ---------------------------------------------------------------- the connection

class TIdTCPConnection : public TIdComponent {
public:
  explicit TIdTCPConnection(TComponent* AOwner);
  // Frees the queue, the receive area, the reply lines and the socket handle;
  // an open socket is closed without notifications.
  ~TIdTCPConnection() override;

  // Clears the high bit of every received byte.
  bool ASCIIFilter = false;
  std::unique_ptr<TIdSocketHandle> SocketHandle;
  // Received bytes not yet consumed, oldest first.
  std::unique_ptr<TIdBuffer> InputQueue;
  // A receive or send moved 0 bytes, or the connection closed its socket.
  bool PeerClosed = false;
  // The lines and code of the last numbered reply.
  std::unique_ptr<TStringList> ReplyLines;
  TNotifyEvent OnDisconnected;
  // The last ReadLine returned because a wait for data ended without data.
  bool LineTimedOut = false;
  // Scratch area of one socket receive; its size is RecvBufferSize.
  std::unique_ptr<TIdBuffer> ReceiveChunk;
  int16_t ReplyCode = 0;
  // Chunk size of SendStream.
  int32_t SendBufferSize = IdDefaultSendBufferSize;
  // While set, every send tells the socket that more is about to follow, so
  // small writes (the lines of a request) leave together in as few segments
  // as possible; the first send made with it clear pushes everything out.
  bool MoreToSend = false;
  // Milliseconds; above 0 it bounds every wait that would otherwise have no
  // limit, and such a wait that ends without data raises EIdReadTimeout. A
  // finite time-out given to ReadLine keeps its own meaning.
  int32_t ReadTimeout = IdDefaultReadTimeout;
  // Above 0, a ReadLine whose line would be longer raises EIdLineTooLong and
  // leaves the queue untouched.
  int32_t MaxLineLength = IdDefaultMaxLineLength;
  // Milliseconds one whole exchange may take, from BeginTransfer to
  // EndTransfer: connect, request and answer together; 0 = no limit.
  // ReadTimeout bounds each wait, so a peer trickling a byte now and then
  // would never trip it; this bound does, for sends too (a peer that stops
  // reading our request). Past it the wait in progress ends,
  // the connection is closed and EIdTransferTimeout is raised.
  int32_t TransferTimeout = IdDefaultTransferTimeout;
  // Starts the clock of TransferTimeout; nested calls keep the outermost
  // start, and the matching EndTransfer of the outermost call stops it.
  void BeginTransfer();
  void EndTransfer();
  // Milliseconds left of the running transfer (at least 1), or WaitForever
  // when none runs; a transfer whose time is up is ended here (closed,
  // EIdTransferTimeout).
  int32_t TransferTimeLeft();

  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  // Registers for the intercept's free notification; none also disables it.
  void SetIntercept(TIdConnectionIntercept* AValue);
  bool InterceptEnabled() const { return FInterceptEnabled; }
  // True without an intercept raises EIdInterceptPropIsNil (unless loading).
  void SetInterceptEnabled(bool AValue);
  int32_t RecvBufferSize() const { return static_cast<int32_t>(ReceiveChunk->Size()); }
  // Sizes below 1 are taken as 1: a zero-byte receive would read as a close.
  void SetRecvBufferSize(int32_t AValue);

  // -------------------------------------------------- virtual operations, in slot order
  virtual void FireDisconnected();
  // Forgets the socket (without closing it), empties the queue, clears PeerClosed.
  virtual void ResetForConnect();
  // Every byte until the connection is closed (bytes still queued included).
  virtual std::string ReadUntilClosed();
  // After the peer's close (or without a socket): closes locally, then raises
  // EIdConnClosedGracefully when asked and the queue is empty (or ignored).
  virtual void CheckPeerClosed(bool ARaiseIfClosed, bool AIgnoreBuffer);
  // A 1 ms look for data or a close.
  virtual void PollPeerClosed(bool ARaiseIfClosed);
  // Returns ACode; a code missing from a non-empty AAllowed raises through RaiseReplyError.
  virtual int16_t CheckReplyCode(int16_t ACode, const TIdReplyCodes& AAllowed = {});
  virtual bool IsConnected();
  virtual void CloseConnection();
  // Closes an open socket with stDisconnecting, stDisconnected and
  // OnDisconnected; the intercept hears HookDisconnect in any case.
  virtual void CloseSocketHandle();
  // Removes and returns the first bytes of the queue (reported as read work).
  virtual std::string ExtractInput(int32_t AByteCount);
  // Reads one numbered reply into ReplyLines and ReplyCode ("+OK" 1, "-ERR" 0,
  // else the leading three-digit code, 0 when there is none), then checks it.
  virtual int16_t ReadReply(const TIdReplyCodes& AAllowed = {});
  // EIdProtocolReplyError with ReplyCode and LastReplyLine.
  virtual void RaiseReplyError();
  // AClass with LastReplyLine as its message.
  virtual void RaiseReplyErrorAs(const TIdExceptionClass& AClass);
  // One wait-and-receive step into ADestination (whole size offered), or into
  // ReceiveChunk when none. The bytes go to the queue when AAppendToInput,
  // else they are reported as read work. Returns the count: 0 on time-out, on
  // close, or when not connected.
  virtual int32_t ReceiveFromSocket(bool ARaiseIfClosed, int32_t ATimeOut, bool AAppendToInput,
                                    TIdBuffer* ADestination);
  // One line up to ATerminator (empty: LF, and one CR before it is dropped).
  // ATimeOut bounds each wait for more data; when one ends empty the result is
  // empty, LineTimedOut is set and the partial line stays queued.
  virtual std::string ReadLine(const std::string& ATerminator = "", int32_t ATimeOut = WaitForever);
  // Drops the first bytes of the queue and reports them as read work.
  virtual void ConsumeInput(int32_t AByteCount);
  // WriteLine of AText (unless it is the single NUL byte: read only), then ReadReply.
  virtual int16_t SendCommand(const std::string& AText, const TIdReplyCodes& AAllowed = {});
  virtual void WriteText(const std::string& AText);
  // The text and CR LF.
  virtual void WriteLine(const std::string& AText = "");
  // The stream's remaining bytes in SendBufferSize chunks, after a 4-byte
  // big-endian length when asked, bracketed as write work.
  virtual void SendStream(TStream& AStream, bool AFromStart = true, bool AWithSizePrefix = false);
  // The whole file; the fast file sender when allowed. Returns the file size.
  virtual int32_t SendFile(const std::string& AFileName, bool AUseTransmitFunction = true);

  // -------------------------------------------------- plain operations
  // ReadLine until a line is not blank after trimming; returns it trimmed.
  std::string ReadNonBlankLine();
  // Waits until AByteCount bytes are queued, copies them out and consumes them.
  void ReadExact(void* ABuffer, int32_t AByteCount);
  int32_t ReadInt32(bool ANetworkOrder = true);
  // AByteCount bytes (-1: a 4-byte big-endian length first), or everything up
  // to the close with AReadUntilClosed, written at the stream's position.
  void ReadIntoStream(TStream& AStream, int32_t AByteCount = -1, bool AReadUntilClosed = false);
  // One receive step without time limit, then the whole queue.
  std::string ReadNextChunk();
  // Saturates at the largest 32-bit count: the queue itself may hold more.
  int32_t InputSize() const {
    return static_cast<int32_t>(std::min<int64_t>(InputQueue->Size(), INT32_MAX));
  }
  // Sends all the bytes.
  void WriteBlock(const void* ABuffer, int32_t AByteCount);
  void WriteInt32(int32_t AValue, bool ANetworkOrder = true);
  void WriteLines(const TStrings& AStrings);
  // The last line of ReplyLines, or empty.
  std::string LastReplyLine() const;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  bool InterceptActive() const { return FInterceptEnabled && FIntercept != nullptr; }
  void CheckLineLength(int64_t AFound, size_t ATermLength, bool ADropCR);
  // The send loop of WriteBlock, through the intercept or to the socket.
  void SendBlock(const char* AData, int32_t AByteCount);
  // Sends what WriteBlock held back while more was to follow, if anything.
  void SendHeld();
  // One send while a transfer runs: what fits now, after a wait for room that
  // ends at the deadline (closed, EIdTransferTimeout).
  int32_t SendWithinTransfer(const char* AData, int32_t AByteCount, int32_t AFlags);
  std::string FHeldSend;

protected:
  // Closes the connection and raises EIdTransferTimeout.
  [[noreturn]] void RaiseTransferTimeout();
  int64_t TransferDeadlineNs() const { return FTransferDeadlineNs; }

  // The connection set-up's deadline, run by the client while it connects:
  // from BeginSetup until EndSetup every wait for data ends by it, and one
  // that runs out closes the connection and raises EIdConnectTimeout
  // "<SetupWaiting> within N s". ATimeOut 0: no deadline.
  void BeginSetup(int32_t ATimeOut);
  void EndSetup();
  int64_t SetupDeadlineNs() const { return FSetupDeadlineNs; }
  // What a set-up wait is waiting for, as the subject of its time-out
  // message ("SOCKS server did not answer").
  std::string SetupWaiting;
  [[noreturn]] void RaiseSetupTimeout();

private:
  // Steady-clock nanoseconds at which the running transfer ends; 0: none.
  int64_t FTransferDeadlineNs = 0;
  int32_t FTransferDepth = 0;
  int64_t FSetupDeadlineNs = 0;
  int32_t FSetupTimeout = 0;
  // Bytes a known-length read (ReadIntoStream) is sure to take from the next
  // receive on; 0 outside one.
  int64_t FExpectedInput = 0;

  TIdConnectionIntercept* FIntercept = nullptr;
  bool FInterceptEnabled = false;
};
