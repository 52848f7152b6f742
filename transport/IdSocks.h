// SOCKS proxy settings and the client side of the SOCKS 4, 4A and 5 connect
// handshakes. A TIdTCPClient keeps one TSocksInfo; when its Version names a
// protocol, the client connects to the proxy and NegotiateSocks asks the proxy
// to connect on to the real target.
//
// Every byte goes through the connection's WriteBlock and ReadExact, so an
// enabled intercept sees the handshake and the bytes count as work.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Classes.h"
#include "transport/IdException.h"
#include "transport/IdLimits.h"

class TIdTCPConnection;

// ---------------------------------------------------------------- settings

enum TSocksVersion : uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };

enum TSocksAuthentication : uint8_t { saNoAuthentication = 0, saUsernamePassword = 1 };

class TSocksInfo : public TPersistent {
public:
  TSocksInfo() = default;

  // A TSocksInfo (or subclass) source copies all six settings; anything else
  // is refused by the platform's assignment.
  void Assign(TPersistent* Source) override;

  // The method offered to a SOCKS 5 proxy.
  TSocksAuthentication Authentication = saNoAuthentication;
  // The proxy's host name or dotted address.
  std::string Host;
  // SOCKS 5 password; never placed in a message.
  std::string Password;
  // The proxy's port; there is no built-in default.
  int32_t Port = 0;
  // SOCKS 4/4A user ID, SOCKS 5 user name.
  std::string UserID;
  TSocksVersion Version = svNoSocks;
};

// ---------------------------------------------------------------- messages

inline constexpr const char* RSAlreadyConnected = "Already connected.";
inline constexpr const char* RSSocksRequestFailed = "Request rejected or failed.";
inline constexpr const char* RSSocksRequestServerFailed =
    "Request rejected because SOCKS server cannot connect.";
inline constexpr const char* RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr const char* RSSocksUnknownError = "Unknown socks error.";
inline constexpr const char* RSSocksServerRespondError = "Socks server did not respond.";
inline constexpr const char* RSSocksAuthMethodError = "Invalid socks authentication method.";
inline constexpr const char* RSSocksAuthError = "Authentication error to socks server.";
inline constexpr const char* RSSocksServerGeneralError = "General SOCKS server failure.";
inline constexpr const char* RSSocksServerPermissionError = "Connection not allowed by ruleset.";
inline constexpr const char* RSSocksServerNetUnreachableError = "Network unreachable.";
inline constexpr const char* RSSocksServerHostUnreachableError = "Host unreachable.";
inline constexpr const char* RSSocksServerConnectionRefusedError = "Connection refused.";
inline constexpr const char* RSSocksServerTTLExpiredError = "TTL expired.";
inline constexpr const char* RSSocksServerCommandError = "Command not supported.";
inline constexpr const char* RSSocksServerAddressError = "Address type not supported.";
// Format: the protocol ("SOCKS 5", "SOCKS 4A"), the field ("user name",
// "password", "host name"), the limit. The value itself is never shown.
inline constexpr const char* RSSocksFieldTooLong = "%s %s is longer than %d bytes.";

// ---------------------------------------------------------------- exceptions

class EIdAlreadyConnected : public EIdException {
public:
  explicit EIdAlreadyConnected(std::string AMessage = RSAlreadyConnected)
      : EIdException(std::move(AMessage)) {}
};

class EIdSocksError : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdSocksRequestFailed : public EIdSocksError {
public:
  explicit EIdSocksRequestFailed(std::string AMessage = RSSocksRequestFailed)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksRequestServerFailed : public EIdSocksError {
public:
  explicit EIdSocksRequestServerFailed(std::string AMessage = RSSocksRequestServerFailed)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksRequestIdentFailed : public EIdSocksError {
public:
  explicit EIdSocksRequestIdentFailed(std::string AMessage = RSSocksRequestIdentFailed)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksUnknownError : public EIdSocksError {
public:
  explicit EIdSocksUnknownError(std::string AMessage = RSSocksUnknownError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerRespondError : public EIdSocksError {
public:
  explicit EIdSocksServerRespondError(std::string AMessage = RSSocksServerRespondError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksAuthMethodError : public EIdSocksError {
public:
  explicit EIdSocksAuthMethodError(std::string AMessage = RSSocksAuthMethodError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksAuthError : public EIdSocksError {
public:
  explicit EIdSocksAuthError(std::string AMessage = RSSocksAuthError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerGeneralError : public EIdSocksError {
public:
  explicit EIdSocksServerGeneralError(std::string AMessage = RSSocksServerGeneralError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerPermissionError : public EIdSocksError {
public:
  explicit EIdSocksServerPermissionError(std::string AMessage = RSSocksServerPermissionError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerNetUnreachableError : public EIdSocksError {
public:
  explicit EIdSocksServerNetUnreachableError(
      std::string AMessage = RSSocksServerNetUnreachableError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerHostUnreachableError : public EIdSocksError {
public:
  explicit EIdSocksServerHostUnreachableError(
      std::string AMessage = RSSocksServerHostUnreachableError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerConnectionRefusedError : public EIdSocksError {
public:
  explicit EIdSocksServerConnectionRefusedError(
      std::string AMessage = RSSocksServerConnectionRefusedError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerTTLExpiredError : public EIdSocksError {
public:
  explicit EIdSocksServerTTLExpiredError(std::string AMessage = RSSocksServerTTLExpiredError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerCommandError : public EIdSocksError {
public:
  explicit EIdSocksServerCommandError(std::string AMessage = RSSocksServerCommandError)
      : EIdSocksError(std::move(AMessage)) {}
};

class EIdSocksServerAddressError : public EIdSocksError {
public:
  explicit EIdSocksServerAddressError(std::string AMessage = RSSocksServerAddressError)
      : EIdSocksError(std::move(AMessage)) {}
};

// A value too long for the request; raised before any byte is sent.
class EIdSocksFieldTooLong : public EIdSocksError {
public:
  using EIdSocksError::EIdSocksError;
};

// ---------------------------------------------------------------- the handshake

// Over AConnection, already connected to the proxy, asks the proxy of
// ASocksInfo.Version to connect to AHost:APort; returns once the proxy has
// granted it, with no byte of the proxy's answer left in the input queue.
// svNoSocks does nothing. Refusals raise the EIdSocks* classes above; the
// connection is left open (unless the proxy closed it).
void NegotiateSocks(TIdTCPConnection& AConnection, const TSocksInfo& ASocksInfo,
                    const std::string& AHost, int32_t APort);
