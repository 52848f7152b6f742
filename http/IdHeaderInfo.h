// The record of HTTP header fields a client keeps for its request and for the
// answer: named fields on one side, header lines on the other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/IdHeaderList.h"
#include "platform/rtl/Classes.h"
#include "transport/IdException.h"

// The first names a header (never its value, which may be a credential); the
// second quotes the stated length.
inline constexpr const char* RSHTTPHeaderInvalid = "Invalid character in header value: %s";
inline constexpr const char* RSHTTPContentLengthInvalid = "Invalid Content-Length: %s";

// A CR, LF or NUL in something that would become part of a request line or a
// header line: writing it would let the text start lines of its own.
class EIdHTTPHeaderInvalid : public EIdException {
public:
  using EIdException::EIdException;
};

// A Content-Length that is present but negative, not a number, or stated
// twice with different values: the body's end cannot be trusted.
class EIdHTTPContentLengthInvalid : public EIdException {
public:
  using EIdException::EIdException;
};

// Raises EIdHTTPHeaderInvalid naming AName when AValue holds CR, LF or NUL.
// The client calls it for its request target and host too.
void CheckHeaderValue(const std::string& AName, const std::string& AValue);

class TIdHeaderInfo : public TPersistent {
public:
  explicit TIdHeaderInfo(TComponent* AOwner);
  ~TIdHeaderInfo() override;
  TIdHeaderInfo(const TIdHeaderInfo&) = delete;
  TIdHeaderInfo& operator=(const TIdHeaderInfo&) = delete;

  // Replaces the lines of AHeaders by the request header lines, in their
  // fixed order, followed by ExtraHeaders. Refuses (before touching the
  // list) a value with CR, LF or NUL and a negative ContentLength.
  void ToHeaderLines(TIdHeaderList* AHeaders);
  // Moves the known headers of an answer out of AHeaders into the fields;
  // the lines left over stay in AHeaders and are copied to ExtraHeaders.
  void FromHeaderLines(TIdHeaderList* AHeaders);

  TComponent* OwnerComponent() const { return FOwnerComponent; }

  TIdHeaderList* ExtraHeaders() const { return FExtraHeaders.get(); }
  // Copies the lines of AValue; the record keeps its own list.
  void SetExtraHeaders(TStrings* AValue);

  std::string Accept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string Connection;
  std::string ContentEncoding;
  std::string ContentLanguage;
  // 0 means none. 64 bits, so bodies above 2 GiB keep their length.
  int64_t ContentLength = 0;
  // Last and first byte of Range / Content-Range; wide enough for large files.
  uint64_t ContentRangeEnd = 0;
  uint64_t ContentRangeStart = 0;
  std::string ContentType;
  std::string ContentVersion;
  TDateTime Date = 0;
  TDateTime Expires = 0;
  std::string From;
  TDateTime LastModified = 0;
  std::string Location;
  std::string Password;
  std::string ProxyAuthenticate;
  std::string ProxyPassword;
  int32_t ProxyPort = 0;
  std::string ProxyServer;
  std::string ProxyUsername;
  std::string Referer;
  std::string Server;
  std::string UserAgent;
  std::string Username;
  std::string WWWAuthenticate;

  // Set by FromHeaderLines: whether the answer stated a Content-Length at all.
  // ContentLength 0 alone cannot tell "Content-Length: 0" (an empty body) from
  // no header (the body runs until the server closes).
  bool HasContentLength = false;

protected:
  void AssignTo(TPersistent* Dest) override;

private:
  TComponent* FOwnerComponent;
  std::unique_ptr<TIdHeaderList> FExtraHeaders;
};
