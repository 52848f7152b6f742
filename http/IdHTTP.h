// TIdHTTP: the HTTP/1.0 and HTTP/1.1 client. One object is one TCP connection
// (it is a TIdTCPClient), opened on demand and kept between requests while the
// server allows it. One exchange: split the URL, choose the server (origin or
// proxy), write the request line, the Host line, the header lines and an
// optional body, read the status line and the header block, read the body into
// the caller's stream, follow or report redirects, raise for statuses other
// than a plain success, and keep or close the connection.
//
// Every line of the request is written by its own WriteLine, so the recorder's
// request is exactly "GET <target> HTTP/1.1", "Host: <host>", "Accept: ...",
// "User-Agent: ..." and the empty line.
//
// The body's framing is decided in one place, in this order: no body (answers
// to HEAD, 1xx, 204, 304), chunked (the last transfer coding is "chunked", in
// any case), by length (a Content-Length was stated, 0 included), until the
// server closes. A connection whose answer cannot be trusted to end where the
// next begins (a cut or malformed answer, a body left unread, both a chunked
// coding and a length) is closed rather than kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/IdAuthentication.h"
#include "http/IdHeaderInfo.h"
#include "http/IdHeaderList.h"
#include "http/IdLimits.h"
#include "http/IdReplyError.h"
#include "platform/rtl/Classes.h"
#include "transport/IdTCPClient.h"

enum TIdHTTPProtocolVersion : uint8_t { pv1_0 = 0, pv1_1 = 1 };

// The version as the request line carries it, indexed by TIdHTTPProtocolVersion.
inline constexpr const char* ProtocolVersionText[] = {"1.0", "1.1"};

enum TIdHTTPVerb : uint8_t { hvHead = 0, hvGet = 1, hvPost = 2 };

// dest: the redirect target, which the handler may change. NumRedirect: the
// current depth (a copy; changing it has no effect). Handled: on entry
// HandleRedirects, on return whether the redirect is accepted.
using TIdHTTPOnRedirectEvent =
    std::function<void(TObject* Sender, std::string& dest, int32_t& NumRedirect, bool& Handled)>;

// Fired for every final answer (redirect answers included, interim 1xx answers
// not) once its header block is read and before the known headers are taken
// out of it: the status line as received and every header line in order.
using TIdHTTPResponseHeadersEvent = std::function<void(
    TObject* Sender, const std::string& StatusLine, const TIdHeaderList& HeaderLines)>;

// ---------------------------------------------------------------- messages

inline constexpr const char* RSHTTPChunkStarted = "Chunk Started";
inline constexpr const char* RSHTTPRequestTargetInvalid = "Invalid character in request target.";
inline constexpr const char* RSHTTPHeaderTooLarge = "Response header block larger than %d bytes.";
inline constexpr const char* RSHTTPChunkSizeInvalid = "Invalid chunk size line: \"%s\"";
inline constexpr const char* RSHTTPChunkSizeLineTooLong = "Chunk size line longer than %d bytes.";
inline constexpr const char* RSHTTPChunkEndMissing = "Chunk data not followed by a line end.";
inline constexpr const char* RSHTTPAnswerIncomplete =
    "Connection closed before the answer was complete.";
inline constexpr const char* RSHTTPStatusLineInvalid = "Invalid status line: \"%s\"";
inline constexpr const char* RSHTTPUnaskedSwitch =
    "The server switched protocols without being asked to.";
inline constexpr const char* RSHTTPURLPortInvalid = "Invalid port in URL for \"%s\".";
inline constexpr const char* RSHTTPURLUserInfo =
    "A URL with user information is not accepted (host \"%s\").";

// ---------------------------------------------------------------- exceptions
// EIdProtocolReplyError (http/IdReplyError.h) is the refused status;
// EIdInterceptPropInvalid and EIdObjectTypeNotSupported live with the
// connection; EIdHTTPHeaderInvalid and EIdHTTPContentLengthInvalid with the
// header record.

// An answer that breaks the protocol or ends too early. The connection it came
// on is closed before the exception leaves.
class EIdHTTPProtocolError : public EIdException {
public:
  using EIdException::EIdException;
};

// The status line and header lines of one answer took more than MaxHeaderSize.
class EIdHTTPHeaderTooLarge : public EIdHTTPProtocolError {
public:
  using EIdHTTPProtocolError::EIdHTTPProtocolError;
};

// A chunk-size line that is not hexadecimal, is too long or overflows, or
// chunk data not followed by its line end.
class EIdHTTPChunkInvalid : public EIdHTTPProtocolError {
public:
  using EIdHTTPProtocolError::EIdHTTPProtocolError;
};

// The server closed the connection after the answer began and before it was
// complete (a close before the first byte is EIdConnClosedGracefully).
class EIdHTTPAnswerIncomplete : public EIdHTTPProtocolError {
public:
  explicit EIdHTTPAnswerIncomplete(std::string AMessage = RSHTTPAnswerIncomplete)
      : EIdHTTPProtocolError(std::move(AMessage)) {}
};

// A status line that does not read "HTTP/" digit "." digit, a blank and a
// three-digit code, or a 101 answer to a request that asked for no switch.
class EIdHTTPStatusInvalid : public EIdHTTPProtocolError {
public:
  using EIdHTTPProtocolError::EIdHTTPProtocolError;
};

// A URL the client will not go to: a port text that is not a port, or user
// information before the host. Raised before anything connects; the message
// names the host part of the URL, never a password.
class EIdHTTPURLInvalid : public EIdException {
public:
  using EIdException::EIdException;
};

// ---------------------------------------------------------------- helpers

// ALocation resolved against the absolute URL ABaseURL the way a browser does
// it: a reference with a scheme stands as it is; "//host/x" takes the base's
// scheme; "/x" the base's scheme and authority; "?q" also the base's path;
// "x" and "../x" are merged with the base's directory, dot segments removed.
// A fragment is dropped.
std::string ResolveLocation(const std::string& ABaseURL, const std::string& ALocation);

// ---------------------------------------------------------------- the client

class TIdHTTP : public TIdTCPClient {
public:
  // Port 80, RedirectMaximum 15, HandleRedirects false; creates Request, then
  // ResponseInfo, then RawHeaders; ProtocolVersion pv1_1.
  explicit TIdHTTP(TComponent* AOwner);
  // Frees Request, ResponseInfo and RawHeaders, then the client.
  ~TIdHTTP() override;

  // Request header lines while a request is written; afterwards the answer's
  // header lines that no field of ResponseInfo took.
  std::unique_ptr<TIdHeaderList> RawHeaders;
  TIdHTTPProtocolVersion ProtocolVersion = pv1_1;
  // Requests made so far by the current call of PerformRequest: 1 for the
  // first, one more for each redirect followed; 0 between calls (also after
  // one that failed).
  int32_t RedirectDepth = 0;
  // A redirect is followed only while RedirectDepth is below it. Redirects are
  // followed in a loop, so any value is safe.
  int32_t RedirectMaximum = IdDefaultRedirectMaximum;
  std::unique_ptr<TIdHeaderInfo> Request;
  // Fields of the last answer (read-only for users). Its Location is, for a
  // redirect (a 3xx other than 304), the target made safe and resolved
  // against the request's URL; for any other answer the text as sent.
  std::unique_ptr<TIdHeaderInfo> ResponseInfo;
  // Status code of the last answer (read-only for users).
  int32_t ResultCode = 0;
  // The last status line without its version: code, space, reason phrase.
  std::string ResultText;
  bool HandleRedirects = false;
  // Target of a proxy CONNECT.
  std::string TunnelHost;
  int32_t TunnelPort = 0;
  std::string TunnelVersion;
  TIdHTTPOnRedirectEvent OnRedirect;
  // Host of the last URL that named one; sent as the Host line.
  std::string LastHost;
  // Scheme of the last URL that named one.
  std::string LastProtocol;

  // Bytes the status line and header lines of one answer may take; past it
  // the exchange fails with EIdHTTPHeaderTooLarge and the connection closes.
  int32_t MaxHeaderSize = IdDefaultMaxHeaderSize;
  TIdHTTPResponseHeadersEvent OnResponseHeaders;
  // Asked once the header block of a final 2xx answer is read: true leaves
  // the body on the connection for the caller (a stream without end, read
  // part by part with TIdMultipartReader), and the exchange ends at once. The
  // connection then carries nothing else until the caller closes it.
  std::function<bool()> OnTakeBody;

  // Logins with Request's Username/Password (server) and ProxyUsername/
  // ProxyPassword (proxy): which schemes are given, and the one a server
  // accepted, used again on the following requests. A 401 (407) is answered
  // once by repeating the request; the answer's own 401 is final.
  TIdAuthSession Authentication;
  TIdAuthSession ProxyAuthentication;

  // -------------------------------------------------- virtual operations, in slot order
  // OnRedirect's verdict (HandleRedirects when no handler is set); the handler
  // may change ALocation. ALocation is the redirect's Location made safe for a
  // request line and resolved against the request's URL: the same text that
  // ResponseInfo->Location holds while the handler runs.
  virtual bool FireRedirect(std::string& ALocation, int32_t ARedirectNumber);
  // One exchange. ASource is used for hvPost only and must be a TStrings (its
  // text, each line followed by CR LF) or a TStream (from its start). Without
  // AResponseStream the body is not read (and the connection is not kept).
  virtual void PerformRequest(TIdHTTPVerb AVerb, const std::string& AURL, TObject* ASource,
                              TStream* AResponseStream);

  // -------------------------------------------------- plain operations
  void GetToStream(const std::string& AURL, TStream* AResponseStream);
  void GetToStream(const std::string& AURL, TStream& AResponseStream) {
    GetToStream(AURL, &AResponseStream);
  }
  // The answer's fields and code, no body.
  void Head(const std::string& AURL);
  void Post(const std::string& AURL, TStrings& ASource, TStream* AResponseStream);
  void Post(const std::string& AURL, TStream& ASource, TStream* AResponseStream);

  // Reads the header lines of an answer whose status line has been read, up to
  // the empty line, into RawHeaders, and moves the known ones into ResponseInfo.
  void ReadResponseHeaders();
  // The SSL intercept's OnConnect while a proxy is used: asks the proxy for a
  // tunnel to TunnelHost:TunnelPort, unencrypted, and reads its whole answer.
  // A non-2xx answer raises EIdProtocolReplyError (ResultCode and ResultText
  // hold it). InterceptEnabled is true again afterwards, on every path.
  void OpenProxyTunnel(TObject* ASender);

private:
  // One request and its answer. True when a redirect is to be followed: the
  // arguments then describe the next request.
  bool Exchange(TIdHTTPVerb& AVerb, std::string& AURL, TObject*& ASource, TStream* AResponseStream);
  // Chooses Host and Port for the URL; true when a proxy is used.
  bool SelectServer(const std::string& AScheme, const std::string& AHostName, int32_t APortNumber);
  // A kept connection is used again only when nothing is waiting on it and the
  // server has not closed it.
  void CheckKeptConnection();
  // Status line (interim answers read and dropped) and header block; returns
  // whether the answer's version is 1.0.
  bool ReadAnswerHead(bool& AAnswerStarted);
  // Reads the body as the framing rules decide; false when the connection
  // must not serve another request afterwards.
  bool ReadResponseBody(TIdHTTPVerb AVerb, TStream* AStream);
  void ReadChunkedBody(TStream& AStream);
  int64_t ReadChunkSize();
  void ReadBodyBytes(TStream& AStream, int64_t AByteCount);
  // Whether the server lets the connection stay after this answer.
  bool ServerKeepsConnection(bool AOldVersion) const;
  void EndExchange(bool AOldVersion, bool ABodyKeepsConnection);
  // One line of a header block, charged to ABudget (line end counted as 2).
  std::string ReadAnswerLine(int64_t& ABudget);
  // One line of at most ALimit bytes; false when the line is longer.
  bool ReadLimitedLine(int32_t ALimit, std::string& ALine);
  // Marks the connection's sends as having more to follow for its lifetime.
  class TMoreToSend {
  public:
    explicit TMoreToSend(TIdTCPConnection& AConnection);
    ~TMoreToSend();
    TMoreToSend(const TMoreToSend&) = delete;
    TMoreToSend& operator=(const TMoreToSend&) = delete;

  private:
    TIdTCPConnection& FConnection;
  };
  // Closes an open socket, letting nothing raised by the close hide the
  // exception on its way out.
  void DropConnection();
  // Whether the 401 or 407 just read is to be answered by repeating the
  // request; takes its challenge into the session.
  bool TakeLoginChallenge(bool AProxied, const std::string& AOrigin,
                          const std::string& AProxyOrigin, TIdAuthSession::TSent ASent,
                          TIdAuthSession::TSent AProxySent);
  // Takes AValues into ASession; true when a new answer is to be sent (once,
  // and once more for a stale nonce).
  bool AnswerChallenge(TIdAuthSession& ASession, const std::vector<std::string>& AValues,
                       const std::string& AOrigin, TIdAuthSession::TSent ASent, bool& AAnswered,
                       bool& AStaleAnswered);

  // What is left of MaxHeaderSize for the answer being read; -1 outside one.
  int64_t FHeaderBudget = -1;
  std::string FStatusLine;
  // Scheme, host and port that the top-level request of an exchange went to:
  // Basic credentials are sent only there.
  std::string FCredentialOrigin;
  // The SSL intercept's OnConnect was set to OpenProxyTunnel by a proxied
  // request; a direct one clears it again.
  bool FTunnelHookSet = false;
  // Set for the repeat of a request that answers a login challenge; the
  // flags below limit the answers of one request to one each (and one more
  // for a stale nonce), so two servers cannot keep a client asking.
  bool FLoginRepeat = false;
  bool FLoginAnswered = false;
  bool FLoginStaleAnswered = false;
  bool FProxyLoginAnswered = false;
  bool FProxyLoginStaleAnswered = false;
  // The proxy refused a CONNECT with a login challenge that can be answered.
  bool FTunnelLoginAgain = false;
};
