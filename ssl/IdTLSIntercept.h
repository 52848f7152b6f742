// TIdTLSIntercept: a secure channel (TLS 1.2 and 1.3, OpenSSL 3) run over a
// connection's socket. It takes over both directions of the traffic: the
// connect hook makes the handshake, HookReceive and HookSend carry the
// plaintext, HookDisconnect says goodbye with close_notify.
//
// Trust, in this order: with Insecure nothing is checked (and standard error
// says so once); with PinnedPublicKey the server's public key must hash to one
// of the pins, which is all a camera with a self-signed certificate can offer;
// otherwise the chain must lead to a trusted CA (the system's store, or CAFile
// and CAPath instead) and the certificate must name PeerHost.
//
// Every failure raises a subclass of EIdTLSError naming what failed, with the
// TLS library's own reason. A peer that closes without close_notify cuts the
// stream: that is a socket error (connection reset), never a graceful end, so
// a body read until close cannot be truncated unnoticed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ssl/IdTLSLimits.h"
#include "stack/IdStack.h"
#include "transport/IdException.h"
#include "transport/IdSSLIntercept.h"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

enum TIdTLSVersion : uint8_t { tlsv1_2, tlsv1_3 };

class EIdTLSError : public EIdException {
public:
  using EIdException::EIdException;
};
// The handshake failed for a reason other than the checks below (protocol
// versions, ciphers, the peer's alert, a close, a time-out).
class EIdTLSHandshakeError : public EIdTLSError {
public:
  using EIdTLSError::EIdTLSError;
};
class EIdTLSCertificateUntrusted : public EIdTLSError {
public:
  using EIdTLSError::EIdTLSError;
};
class EIdTLSHostMismatch : public EIdTLSError {
public:
  using EIdTLSError::EIdTLSError;
};
class EIdTLSPinMismatch : public EIdTLSError {
public:
  using EIdTLSError::EIdTLSError;
};
// A setting that cannot work (a malformed pin, an unreadable CA file).
class EIdTLSSettingError : public EIdTLSError {
public:
  using EIdTLSError::EIdTLSError;
};

class TIdTLSIntercept : public TIdSSLConnectionIntercept {
public:
  explicit TIdTLSIntercept(TComponent* AOwner);
  ~TIdTLSIntercept() override;

  // Trusted CAs instead of the system's store: a PEM file, a hashed folder.
  std::string CAFile;
  std::string CAPath;
  // "sha256//BASE64" of the server's SubjectPublicKeyInfo; several separated by ';'.
  std::string PinnedPublicKey;
  bool Insecure = false;
  TIdTLSVersion MinVersion = tlsv1_2;
  TIdTLSVersion MaxVersion = tlsv1_3;

  void HookConnect(TIdSocketHandle* ASocket) override;
  void HookDisconnect() override;
  int32_t HookReceive(void* ABuffer, int32_t ABufferSize) override;
  int32_t HookSend(const void* ABuffer, int32_t AByteCount) override;
  bool HasPendingInput() override;

  // The protocol the last handshake agreed on ("TLSv1.3"), empty before one.
  std::string NegotiatedVersion() const { return FVersion; }

  // The pins of a PinnedPublicKey text as raw 32-byte digests; raises
  // EIdTLSSettingError for anything but sha256//BASE64 items.
  static std::vector<std::string> ParsePins(const std::string& AText);

  // The socket side of the channel, for the library's I/O callbacks.
  int ChannelRead(char* ABuffer, int ALength);
  int ChannelWrite(const char* ABuffer, int ALength);
  // The last ChannelRead found nothing and was not to wait for it.
  bool ReadWouldWait() const { return FReadWouldWait; }

private:
  void PrepareContext();
  void Handshake();
  void CheckPin();
  [[noreturn]] void RaiseHandshakeFailure(int AResult);
  [[noreturn]] void RaiseChannelFailure(int AResult, const char* AWhat);
  void FreeChannel();
  // Sends what HookSend held back, if anything.
  void SendHeld();
  void WriteAll(const char* AData, size_t ACount);
  // One socket read for ChannelRead, with its waits bounded.
  int ReceiveRaw(char* ABuffer, int ALength);
  // The socket's low-water mark for a wait of the running receive: 1 when
  // nothing is sure to come.
  int32_t WaitMark() const;
  void SetLowWater(int32_t ABytes);
  std::string HostText() const;

  SSL_CTX* FContext = nullptr;
  std::string FContextKey; // the settings FContext was built from
  SSL* FChannel = nullptr;
  std::vector<std::string> FPins;
  std::string FHeld; // plaintext held back until the rest of it comes
  std::string FVersion;
  bool FWarnedInsecure = false;

  // Set by the handshake: the moment (IdSteadyNowNs) the whole handshake must end by.
  int64_t FDeadlineNs = 0;
  // Each socket read waits at most this long (0: no limit).
  int32_t FReadLimit = 0;
  bool FTimedOut = false;
  // The exchange's deadline (TransferDeadlineNs) ended a wait.
  bool FTransferExpired = false;
  int32_t FSocketError = 0; // the stack's code of the last failed socket call
  // A failure raised inside a library callback, carried out past the C code.
  std::exception_ptr FCallbackError;
  // While set, socket reads take what is there and never wait.
  bool FNoWait = false;
  bool FReadWouldWait = false;
  // A failure met while more records were gathered, raised by the next receive.
  std::exception_ptr FDeferredFailure;
  // ExpectedBytes while the receive's first record is read; 0 otherwise.
  int64_t FExpected = 0;
  // Bytes of the last socket read that the library has not taken yet.
  std::unique_ptr<char[]> FInput;
  int32_t FInputSize = 0;
  size_t FInputStart = 0;
  size_t FInputEnd = 0;
#ifdef _WIN32
  // The system's channel on Windows (credentials, context, record buffers).
  struct TSystemChannel;
  std::unique_ptr<TSystemChannel> FSystem;
#endif
};
