// The secure channel over OpenSSL; Windows builds get IdTLSSChannel.cpp instead.
#ifndef _WIN32

#include "ssl/IdTLSIntercept.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ssl/IdTLSPinList.h"
#include "stack/IdSocketHandle.h"
#include "transport/IdDeadline.h"
#include "transport/IdTCPConnection.h"

namespace {

TIdTLSIntercept* Owner(BIO* ABio) {
  return static_cast<TIdTLSIntercept*>(BIO_get_data(ABio));
}

int BioRead(BIO* ABio, char* ABuffer, int ALength) {
  BIO_clear_retry_flags(ABio);
  TIdTLSIntercept* owner = Owner(ABio);
  const int count = owner->ChannelRead(ABuffer, ALength);
  if (count < 0 && owner->ReadWouldWait())
    BIO_set_retry_read(ABio);
  return count;
}

int BioWrite(BIO* ABio, const char* ABuffer, int ALength) {
  BIO_clear_retry_flags(ABio);
  return Owner(ABio)->ChannelWrite(ABuffer, ALength);
}

long BioControl(BIO* /*ABio*/, int ACommand, long /*ANumber*/, void* /*APointer*/) {
  // Writes go straight to the socket: there is never anything to flush.
  return ACommand == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

// The channel reaches the socket through its handle, like every other byte of
// the connection, so the stack's error numbering and waits apply to it too.
class TChannelMethod {
public:
  TChannelMethod() {
    FMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket handle");
    BIO_meth_set_read(FMethod, BioRead);
    BIO_meth_set_write(FMethod, BioWrite);
    BIO_meth_set_ctrl(FMethod, BioControl);
    BIO_meth_set_create(FMethod, BioCreate);
  }
  ~TChannelMethod() { BIO_meth_free(FMethod); }
  BIO_METHOD* Get() const { return FMethod; }

private:
  BIO_METHOD* FMethod;
};

BIO_METHOD* ChannelMethod() {
  static const TChannelMethod method;
  return method.Get();
}

// The most telling reason in the library's error queue, which is emptied.
std::string LibraryReason() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    const char* text = ERR_reason_error_string(code);
    if (reason.empty())
      reason = text != nullptr ? text : ERR_error_string(code, nullptr);
  }
  return reason;
}

std::string SocketErrorText(int32_t ACode) {
  try {
    ProcessStack->RaiseErrorCode(ACode);
  } catch (const EIdSocketError& e) {
    return e.Message;
  }
}

std::string EncodePin(const unsigned char* ADigest) {
  unsigned char text[IdTLSPinTextLength + 1];
  EVP_EncodeBlock(text, ADigest, IdTLSPinDigestBytes);
  return "sha256//" + std::string(reinterpret_cast<char*>(text), IdTLSPinTextLength);
}

} // namespace

TIdTLSIntercept::TIdTLSIntercept(TComponent* AOwner) : TIdSSLConnectionIntercept(AOwner) {
  WaitsForInput = true;
}

TIdTLSIntercept::~TIdTLSIntercept() {
  FreeChannel();
  if (FContext != nullptr)
    SSL_CTX_free(FContext);
}

std::vector<std::string> TIdTLSIntercept::ParsePins(const std::string& AText) {
  return IdParsePinList(AText, [](const std::string& AText64, std::string& ADigest) {
    unsigned char digest[IdTLSPinDigestBytes + 2];
    // The decoder counts the pad as a byte.
    if (EVP_DecodeBlock(digest, reinterpret_cast<const unsigned char*>(AText64.data()),
                        IdTLSPinTextLength) != IdTLSPinDigestBytes + 1)
      return false;
    ADigest.assign(reinterpret_cast<char*>(digest), IdTLSPinDigestBytes);
    return true;
  });
}

std::string TIdTLSIntercept::HostText() const {
  if (!PeerHost.empty())
    return PeerHost;
  return SocketHandle != nullptr ? SocketHandle->RemoteIP() : std::string();
}

void TIdTLSIntercept::PrepareContext() {
  const std::string key = CAFile + '\n' + CAPath + '\n' + PinnedPublicKey + '\n' +
                          (Insecure ? "k" : "-") + char('0' + MinVersion) + char('0' + MaxVersion);
  if (FContext != nullptr && key == FContextKey)
    return;
  FPins = PinnedPublicKey.empty() ? std::vector<std::string>{} : ParsePins(PinnedPublicKey);

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr)
    throw EIdTLSSettingError("TLS context cannot be made: " + LibraryReason());
  SSL_CTX_set_min_proto_version(context, MinVersion == tlsv1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, MaxVersion == tlsv1_2 ? TLS1_2_VERSION : TLS1_3_VERSION);
  // Only a chain check needs the CAs; a pinned or unchecked server never does.
  if (!Insecure && FPins.empty()) {
    const bool own = !CAFile.empty() || !CAPath.empty();
    const int loaded =
        own ? SSL_CTX_load_verify_locations(context, CAFile.empty() ? nullptr : CAFile.c_str(),
                                            CAPath.empty() ? nullptr : CAPath.c_str())
            : SSL_CTX_set_default_verify_paths(context);
    if (loaded != 1) {
      const std::string reason = LibraryReason();
      SSL_CTX_free(context);
      throw EIdTLSSettingError("Trusted CAs cannot be loaded from " +
                               (own ? (CAFile.empty() ? CAPath : CAFile) : "the system") + ": " +
                               reason);
    }
  }
  if (FContext != nullptr)
    SSL_CTX_free(FContext);
  FContext = context;
  FContextKey = key;
}

void TIdTLSIntercept::HookConnect(TIdSocketHandle* ASocket) {
  // The base stores the handle and fires OnConnect, which is where a proxy
  // tunnel is opened: the handshake comes after it.
  TIdSSLConnectionIntercept::HookConnect(ASocket);
  FreeChannel();
  FVersion.clear();
  PrepareContext();

  FChannel = SSL_new(FContext);
  BIO* bio = FChannel != nullptr ? BIO_new(ChannelMethod()) : nullptr;
  if (bio == nullptr) {
    FreeChannel();
    throw EIdTLSHandshakeError("TLS channel cannot be made: " + LibraryReason());
  }
  BIO_set_data(bio, this);
  SSL_set_bio(FChannel, bio, bio);

  const std::string host = HostText();
  // The connect read a short numeric form ("127.1") as the address it
  // stands for, so it is an address here too, not a name.
  const std::string address = TIdStack::IsDottedQuad(host) ? host : TIdStack::NumericIPv4(host);
  // Server names go out by name only: an address is no name to ask for.
  if (address.empty() && !host.empty())
    SSL_set_tlsext_host_name(FChannel, host.c_str());
  if (!Insecure && FPins.empty()) {
    if (!address.empty()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FChannel), address.c_str());
    } else {
      // The name must be in the subject alternative names, and a wildcard
      // stands for a whole label or nothing.
      SSL_set_hostflags(FChannel,
                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      SSL_set1_host(FChannel, host.c_str());
    }
    SSL_set_verify(FChannel, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_set_verify(FChannel, SSL_VERIFY_NONE, nullptr);
  }
  if (Insecure && FPins.empty() && !FWarnedInsecure) {
    std::fprintf(stderr, "Warning: the TLS certificate of %s is not checked (insecure mode)\n",
                 host.c_str());
    FWarnedInsecure = true;
  }

  Handshake();
  if (!FPins.empty())
    CheckPin();
  FVersion = SSL_get_version(FChannel);
}

void TIdTLSIntercept::Handshake() {
  ERR_clear_error();
  FTimedOut = false;
  FTransferExpired = false;
  FSocketError = 0;
  FCallbackError = nullptr;
  FDeadlineNs = ConnectTimeout > 0 ? IdSteadyNowNs() + int64_t{ConnectTimeout} * 1'000'000 : 0;
  if (ConnectDeadlineNs != 0 && (FDeadlineNs == 0 || ConnectDeadlineNs < FDeadlineNs))
    FDeadlineNs = ConnectDeadlineNs;
  FReadLimit = ReadTimeout;
  const int result = SSL_connect(FChannel);
  FDeadlineNs = 0;
  if (result != 1)
    RaiseHandshakeFailure(result);
}

void TIdTLSIntercept::RaiseHandshakeFailure(int AResult) {
  const std::string host = HostText();
  // Without a chain check the library still notes what it found wrong with
  // the chain; that is no reason for a failure nobody asked it to look for.
  const long verified =
      !Insecure && FPins.empty() ? SSL_get_verify_result(FChannel) : long{X509_V_OK};
  const int error = SSL_get_error(FChannel, AResult);
  std::string reason = LibraryReason();
  FreeChannel();
  if (FCallbackError)
    std::rethrow_exception(std::exchange(FCallbackError, nullptr));
  if (FTransferExpired)
    throw EIdTransferTimeout();
  if (FTimedOut)
    throw EIdTLSHandshakeError("TLS handshake with " + host + " timed out");
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
    throw EIdTLSHostMismatch("TLS certificate does not match the host name " + host + ": " +
                             X509_verify_cert_error_string(verified));
  if (verified != X509_V_OK)
    throw EIdTLSCertificateUntrusted("TLS certificate of " + host +
                                     " is not trusted: " + X509_verify_cert_error_string(verified));
  if (FSocketError != 0)
    reason = SocketErrorText(FSocketError);
  else if (reason.empty() && (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN))
    reason = "connection closed by the server";
  throw EIdTLSHandshakeError("TLS handshake with " + host + " failed: " + reason);
}

void TIdTLSIntercept::CheckPin() {
  X509* certificate = SSL_get1_peer_certificate(FChannel);
  unsigned char* der = nullptr;
  const int length = certificate != nullptr ? i2d_PUBKEY(X509_get0_pubkey(certificate), &der) : -1;
  X509_free(certificate);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (length > 0)
    SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  if (length > 0) {
    const std::string got(reinterpret_cast<char*>(digest), IdTLSPinDigestBytes);
    for (const std::string& pin : FPins)
      if (pin == got)
        return;
  }
  const std::string host = HostText();
  FreeChannel();
  // The server's pin is no secret, and it is what the user needs to pin it.
  throw EIdTLSPinMismatch("TLS public key of " + host + " does not match the pinned key" +
                          (length > 0 ? " (the server's is " + EncodePin(digest) + ")" : ""));
}

void TIdTLSIntercept::HookDisconnect() {
  // The socket is closed by now, so there is no close_notify to send; the
  // server learns of the end from the TCP close, which is fine for a client.
  FreeChannel();
  TIdSSLConnectionIntercept::HookDisconnect();
}

void TIdTLSIntercept::FreeChannel() {
  FHeld.clear();
  FDeferredFailure = nullptr;
  FNoWait = false;
  FInputStart = FInputEnd = 0;
  if (FChannel != nullptr) {
    SSL_free(FChannel);
    FChannel = nullptr;
  }
}

bool TIdTLSIntercept::HasPendingInput() {
  // Held bytes count too: a receive must not wait for the answer to a
  // request that has not left yet; nor for a close or a failure already met.
  return FChannel != nullptr && (!FHeld.empty() || FDeferredFailure || FInputStart != FInputEnd ||
                                 SSL_has_pending(FChannel) == 1 ||
                                 (SSL_get_shutdown(FChannel) & SSL_RECEIVED_SHUTDOWN) != 0);
}

int32_t TIdTLSIntercept::HookReceive(void* ABuffer, int32_t ABufferSize) {
  if (FChannel == nullptr)
    return 0;
  // A failure met after the bytes before it were handed out is news now.
  if (FDeferredFailure)
    std::rethrow_exception(std::exchange(FDeferredFailure, nullptr));
  // Whatever was held back is part of what the answer answers.
  SendHeld();
  ERR_clear_error();
  FTimedOut = false;
  FTransferExpired = false;
  FSocketError = 0;
  FCallbackError = nullptr;
  FReadLimit = ReadTimeout;
  char* area = static_cast<char*>(ABuffer);
  const size_t size = static_cast<size_t>(ABufferSize);
  size_t got = 0;
  // Only the first record may wait for the socket.
  FExpected = ExpectedBytes;
  const int result = SSL_read_ex(FChannel, area, size, &got);
  FExpected = 0;
  if (result != 1) {
    const int error = SSL_get_error(FChannel, result);
    if (error == SSL_ERROR_ZERO_RETURN)
      return 0; // close_notify: the server ended the stream on purpose
    RaiseChannelFailure(result, "receive from");
  }
  // The records already received, and those the socket holds now, go out in
  // the same call: a caller reading a large body then makes one pass (and
  // one write of its own) per area instead of one per record. Only a wait
  // for the socket ends the call early.
  FNoWait = true;
  while (got < size) {
    size_t more = 0;
    const int next = SSL_read_ex(FChannel, area + got, size - got, &more);
    if (next == 1) {
      got += more;
      continue;
    }
    const int error = SSL_get_error(FChannel, next);
    // A close or a failure after these bytes is reported by the next call,
    // once the caller has what came before it.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
      try {
        RaiseChannelFailure(next, "receive from");
      } catch (...) {
        FDeferredFailure = std::current_exception();
      }
    }
    break;
  }
  FNoWait = false;
  return static_cast<int32_t>(got);
}

int32_t TIdTLSIntercept::HookSend(const void* ABuffer, int32_t AByteCount) {
  if (FChannel == nullptr)
    return 0;
  const char* data = static_cast<const char*>(ABuffer);
  // Lines written one by one would each become a record and a segment of
  // their own, and the server would wait for the last one behind Nagle.
  if (MoreToFollow &&
      FHeld.size() + static_cast<size_t>(AByteCount) <= static_cast<size_t>(IdTLSMaxHeldBytes)) {
    FHeld.append(data, static_cast<size_t>(AByteCount));
    return AByteCount;
  }
  if (!FHeld.empty()) {
    FHeld.append(data, static_cast<size_t>(AByteCount));
    SendHeld();
  } else {
    WriteAll(data, static_cast<size_t>(AByteCount));
  }
  return AByteCount;
}

void TIdTLSIntercept::SendHeld() {
  if (FHeld.empty() || FChannel == nullptr)
    return;
  std::string held;
  held.swap(FHeld);
  WriteAll(held.data(), held.size());
}

void TIdTLSIntercept::WriteAll(const char* AData, size_t ACount) {
  ERR_clear_error();
  FTimedOut = false;
  FTransferExpired = false;
  FSocketError = 0;
  FCallbackError = nullptr;
  size_t written = 0;
  // Without partial writes the library sends all of it or fails.
  const int result = SSL_write_ex(FChannel, AData, ACount, &written);
  if (result != 1)
    RaiseChannelFailure(result, "send to");
}

void TIdTLSIntercept::RaiseChannelFailure(int AResult, const char* AWhat) {
  const int error = SSL_get_error(FChannel, AResult);
  const unsigned long first = ERR_peek_error();
  std::string reason = LibraryReason();
  if (FCallbackError)
    std::rethrow_exception(std::exchange(FCallbackError, nullptr));
  if (FTransferExpired)
    throw EIdTransferTimeout();
  if (FTimedOut)
    throw EIdReadTimeout();
  if (FSocketError != 0)
    ProcessStack->RaiseErrorCode(FSocketError);
  const bool cut =
      (error == SSL_ERROR_SYSCALL && first == 0) ||
      (error == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  // A TCP close without close_notify could be anyone's cut: what came so far
  // may be only part of what the server meant to send.
  if (cut)
    throw EIdSocketError::CreateWithCode(WSAECONNRESET, "TLS connection to " + HostText() +
                                                            " cut: closed without close_notify");
  throw EIdTLSError("TLS " + std::string(AWhat) + " " + HostText() + " failed: " + reason);
}

int TIdTLSIntercept::ChannelRead(char* ABuffer, int ALength) {
  FReadWouldWait = false;
  // The library asks for a record's header, then for its body, and gets
  // both from one socket read of many records: no read of its own runs past
  // a record, so it never moves the rest of a read about between records.
  if (FInputStart == FInputEnd) {
    // The area starts at a few records and grows while reads fill it, so a
    // connection that fetches small answers stays small.
    if (FInputSize == 0 ||
        (FInputEnd == static_cast<size_t>(FInputSize) && FInputSize < IdTLSReadAreaMaxBytes)) {
      FInputSize = FInputSize == 0 ? IdTLSReadAreaFirstBytes
                                   : std::min(FInputSize * 2, IdTLSReadAreaMaxBytes);
      FInput = std::make_unique<char[]>(static_cast<size_t>(FInputSize));
    }
    const int count = ReceiveRaw(FInput.get(), FInputSize);
    FInputStart = FInputEnd = 0;
    if (count <= 0)
      return count;
    FInputEnd = static_cast<size_t>(count);
  }
  const size_t count = std::min(static_cast<size_t>(ALength), FInputEnd - FInputStart);
  std::memcpy(ABuffer, FInput.get() + FInputStart, count);
  FInputStart += count;
  return static_cast<int>(count);
}

int TIdTLSIntercept::ReceiveRaw(char* ABuffer, int ALength) {
  try {
    if (FNoWait) {
      // Only what is there now; no deadline is at stake without a wait.
      const int32_t count = SocketHandle->ReceiveBytes(ABuffer, ALength, MSG_DONTWAIT);
      if (count < 0) {
        const int32_t error = ProcessStack->SockLastError();
        FReadWouldWait = error == WSAEWOULDBLOCK;
        if (!FReadWouldWait)
          FSocketError = error;
      }
      return count;
    }
    // The nearest of the handshake's deadline, the exchange's and the limit
    // of one read bounds the wait, and the one that ends it is the news.
    int32_t wait = WaitForever;
    bool transferFirst = false;
    if (FDeadlineNs != 0) {
      wait = IdMsUntil(FDeadlineNs);
      if (wait == 0) {
        FTimedOut = true;
        return -1;
      }
    }
    if (TransferDeadlineNs != 0) {
      const int32_t left = IdMsUntil(TransferDeadlineNs);
      if (left == 0) {
        FTransferExpired = true;
        return -1;
      }
      if (wait == WaitForever || left < wait) {
        wait = left;
        transferFirst = true;
      }
    }
    if (FReadLimit > 0 && (wait == WaitForever || FReadLimit < wait)) {
      wait = FReadLimit;
      transferFirst = false;
    }
    // A wait for the rest of a known-length body ends once a batch of it is
    // there, not at each segment: one wake-up for many records.
    const int32_t mark = WaitMark();
    if (mark > 1 || wait != WaitForever) {
      if (mark > 1)
        SetLowWater(mark);
      const bool ready = SocketHandle->WaitReadable(wait);
      // Back at once: every other wait on this socket ends at its first byte.
      if (mark > 1)
        SetLowWater(1);
      if (!ready) {
        (transferFirst ? FTransferExpired : FTimedOut) = true;
        return -1;
      }
    }
    const int32_t count = SocketHandle->ReceiveBytes(ABuffer, ALength, 0);
    if (count < 0)
      FSocketError = ProcessStack->SockLastError();
    return count;
  } catch (...) {
    FCallbackError = std::current_exception();
    return -1;
  }
}

int32_t TIdTLSIntercept::WaitMark() const {
  // What is sure to come over the socket: the bytes expected, less all the
  // channel already holds (raw bytes carry no more plaintext than their
  // count) and the rest of one record OpenSSL may hold besides.
  const int64_t sure = FExpected - static_cast<int64_t>(FInputEnd - FInputStart) -
                       SSL_pending(FChannel) - IdTLSMaxRecordBytes;
  return sure >= IdTLSWaitMarkMinimum
             ? static_cast<int32_t>(std::min<int64_t>(sure, IdTLSWaitMarkMaximum))
             : 1;
}

void TIdTLSIntercept::SetLowWater(int32_t ABytes) {
  // A system that refuses the mark only wakes the reader more often.
  ProcessStack->SockSetOption(SocketHandle->OsSocket(), SOL_SOCKET, SO_RCVLOWAT, &ABytes,
                              sizeof ABytes);
}

int TIdTLSIntercept::ChannelWrite(const char* ABuffer, int ALength) {
  try {
    // Without a deadline the send may block as long as the peer takes.
    if (TransferDeadlineNs == 0 && FDeadlineNs == 0) {
      const int32_t count = SocketHandle->SendBytes(ABuffer, ALength, 0);
      if (count < 0)
        FSocketError = ProcessStack->SockLastError();
      return count > 0 ? count : -1;
    }
    // A peer that stops reading must not hold the write past the deadline:
    // each send takes only what fits now, and the waits for room are bounded.
    for (;;) {
      const int64_t deadline =
          TransferDeadlineNs != 0 && (FDeadlineNs == 0 || TransferDeadlineNs < FDeadlineNs)
              ? TransferDeadlineNs
              : FDeadlineNs;
      const int32_t left = IdMsUntil(deadline);
      TList writable;
      writable.Add(SocketToListItem(SocketHandle->OsSocket()));
      const int32_t ready =
          left == 0 ? 0 : ProcessStack->SockSelect(nullptr, &writable, nullptr, left);
      if (ready == 0) {
        (deadline == TransferDeadlineNs ? FTransferExpired : FTimedOut) = true;
        return -1;
      }
      const int32_t count = SocketHandle->SendBytes(ABuffer, ALength, MSG_DONTWAIT);
      if (count > 0)
        return count;
      const int32_t error = count < 0 ? ProcessStack->SockLastError() : 0;
      if (error != WSAEWOULDBLOCK) {
        FSocketError = error;
        return -1;
      }
    }
  } catch (...) {
    FCallbackError = std::current_exception();
    return -1;
  }
}

#endif // _WIN32
