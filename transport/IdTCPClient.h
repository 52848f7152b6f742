// TIdTCPClient: the buffered connection plus the operation that opens it. It
// resolves the target, opens, binds and connects the socket, optionally turns
// Nagle's coalescing off, hands the socket to an enabled intercept, speaks to a
// SOCKS proxy when one is configured, and fires OnConnected.
//
// Status notifications of one successful connect, in order: stResolving (only
// for a host name), stConnecting, stConnected; then OnConnected. A failure up to
// and including the TCP connect closes the socket again (with the close
// notifications); a failure in the intercept or the proxy handshake leaves it
// open, and the caller closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/IdLimits.h"
#include "transport/IdSocks.h"
#include "transport/IdTCPConnection.h"

class TIdTCPClient : public TIdTCPConnection {
public:
  explicit TIdTCPClient(TComponent* AOwner);
  ~TIdTCPClient() override;

  // Local IPv4 address to bind to before connecting; empty binds to any.
  std::string BoundIP;
  // The target: a dotted IPv4 address or a host name.
  std::string Host;
  TNotifyEvent OnConnected;
  int32_t Port = 0;
  // False sets TCP_NODELAY before the connect.
  bool UseNagle = true;
  // Milliseconds the whole connection set-up may take: the TCP connect (to
  // the proxy, when one is used), the SOCKS negotiation, a proxy tunnel's
  // answer and a secure channel's handshake; 0 = no limit. Past it the
  // connect fails with EIdSocketError 10060, a proxy's wait with
  // EIdConnectTimeout naming the step (both close the connection).
  int32_t ConnectTimeout = IdDefaultConnectTimeout;

  // Owned; writing copies the given settings into it (Assign).
  TSocksInfo* SocksInfo() const { return FSocksInfo.get(); }
  void SetSocksInfo(TSocksInfo* AValue);

  // -------------------------------------------------- virtual operations, in slot order
  virtual void FireConnected();
  // Raises EIdAlreadyConnected while the socket handle holds a socket.
  virtual void OpenConnection();
  // OpenConnection, then every byte until the peer closes; the connection is
  // closed afterwards on every path.
  virtual std::string OpenAndReadAll();

private:
  // The steps that a failure undoes by closing the socket: bind, resolve,
  // options, TCP connect.
  void ConnectSocket();
  // The socket, the connect, SOCKS and the intercept's connect hook.
  void OpenUntilSetUp();
  // The TCP connect bounded by ATimeOut milliseconds; AUntilDeadline: the
  // bound is what is left of the transfer, so running out is its time-out.
  void ConnectWithTimeout(int32_t ATimeOut, bool AUntilDeadline);

  std::unique_ptr<TSocksInfo> FSocksInfo;
};
