#include "transport/IdSocks.h"

#include "stack/IdStack.h"
#include "transport/IdTCPConnection.h"

void TSocksInfo::Assign(TPersistent* Source) {
  if (auto* from = dynamic_cast<TSocksInfo*>(Source)) {
    Authentication = from->Authentication;
    Host = from->Host;
    Password = from->Password;
    Port = from->Port;
    UserID = from->UserID;
    Version = from->Version;
    return;
  }
  TPersistent::Assign(Source);
}

namespace {

constexpr uint8_t Socks4Version = 4;
constexpr uint8_t Socks5Version = 5;
constexpr uint8_t SocksConnectCommand = 1;
// SOCKS 4A marks "the host name follows" with the address 0.0.0.x, x != 0.
constexpr const char* Socks4AMarkerAddress = "0.0.0.1";
constexpr uint8_t Socks4Granted = 90;
constexpr uint8_t Socks5MethodNone = 0;
constexpr uint8_t Socks5MethodUserPass = 2;
constexpr uint8_t Socks5NoAcceptableMethod = 255;
constexpr uint8_t Socks5UserPassVersion = 1;
constexpr uint8_t Socks5AddressIPv4 = 1;
constexpr uint8_t Socks5AddressDomain = 3;
constexpr uint8_t Socks5AddressIPv6 = 4;

// ---------------------------------------------------------------- request pieces

void AppendByte(std::string& ARequest, uint8_t AByte) {
  ARequest.push_back(static_cast<char>(AByte));
}

// Only the low 16 bits of the port travel, most significant byte first.
void AppendPort(std::string& ARequest, int32_t APort) {
  const uint16_t net = ProcessStack->HostToNet16(static_cast<uint16_t>(APort));
  ARequest.append(reinterpret_cast<const char*>(&net), sizeof(net));
}

void AppendAddress(std::string& ARequest, const std::string& ADottedAddress) {
  const uint32_t net = ProcessStack->ParseAddress(ADottedAddress);
  ARequest.append(reinterpret_cast<const char*>(&net), sizeof(net));
}

// A length byte and the bytes; the caller has checked the length.
void AppendCounted(std::string& ARequest, const std::string& AValue) {
  AppendByte(ARequest, static_cast<uint8_t>(AValue.size()));
  ARequest += AValue;
}

void RefuseIfTooLong(const std::string& AValue, const char* AProtocol, const char* AField) {
  if (AValue.size() > static_cast<size_t>(IdSocksMaxFieldLength))
    throw EIdSocksFieldTooLong(
        Format(RSSocksFieldTooLong, {AProtocol, AField, IdSocksMaxFieldLength}));
}

void Send(TIdTCPConnection& AConnection, const std::string& ARequest) {
  AConnection.WriteBlock(ARequest.data(), static_cast<int32_t>(ARequest.size()));
}

uint8_t ByteAt(const std::string& AReply, size_t AIndex) {
  return static_cast<uint8_t>(AReply[AIndex]);
}

// ---------------------------------------------------------------- SOCKS 4 and 4A

[[noreturn]] void RaiseSocks4Refusal(uint8_t AStatus) {
  switch (AStatus) {
  case 91: throw EIdSocksRequestFailed();
  case 92: throw EIdSocksRequestServerFailed();
  case 93: throw EIdSocksRequestIdentFailed();
  default: throw EIdSocksUnknownError();
  }
}

void NegotiateSocks4(TIdTCPConnection& AConnection, const TSocksInfo& ASocksInfo,
                     const std::string& AHost, int32_t APort) {
  const bool withHostName = ASocksInfo.Version == svSocks4A;
  // 4A has no length byte, but a name longer than any DNS name is a mistake
  // and proxies read it into fixed buffers.
  if (withHostName)
    RefuseIfTooLong(AHost, "SOCKS 4A", "host name");

  // We send:
  // | VN=4 | CD=1 | DSTPORT(2) | DSTIP(4) | USERID(0..255) | NUL |                  SOCKS 4
  // | VN=4 | CD=1 | DSTPORT(2) | 0.0.0.1  | USERID(0..255) | NUL | HOST(h) | NUL |  SOCKS 4A
  // Plain SOCKS 4 carries an address, so the host is resolved here; 4A leaves
  // the name to the proxy.
  std::string request;
  AppendByte(request, Socks4Version);
  AppendByte(request, SocksConnectCommand);
  AppendPort(request, APort);
  AppendAddress(request, withHostName ? Socks4AMarkerAddress : ProcessStack->HostToAddress(AHost));
  request.append(ASocksInfo.UserID, 0, static_cast<size_t>(IdSocksMaxFieldLength));
  AppendByte(request, 0);
  if (withHostName) {
    request += AHost;
    AppendByte(request, 0);
  }
  Send(AConnection, request);

  // The proxy answers | VN | CD | DSTPORT(2) | DSTIP(4) |; only CD matters.
  // A failed read propagates as it is: SOCKS 4 has no "did not respond".
  std::string reply(8, '\0');
  AConnection.ReadExact(reply.data(), static_cast<int32_t>(reply.size()));
  if (ByteAt(reply, 1) != Socks4Granted)
    RaiseSocks4Refusal(ByteAt(reply, 1));
}

// ---------------------------------------------------------------- SOCKS 5

// Any failure to read the proxy's answer, its close included, means the same
// to the caller: the proxy did not answer the handshake. Running out of time
// says which time, and stays what it is.
std::string ReadSocks5Reply(TIdTCPConnection& AConnection, int32_t AByteCount) {
  std::string reply(static_cast<size_t>(AByteCount), '\0');
  try {
    AConnection.ReadExact(reply.data(), AByteCount);
  } catch (const EIdConnectTimeout&) {
    throw;
  } catch (const EIdTransferTimeout&) {
    throw;
  } catch (const Exception&) {
    throw EIdSocksServerRespondError();
  }
  return reply;
}

[[noreturn]] void RaiseSocks5Refusal(uint8_t ACode) {
  switch (ACode) {
  case 1: throw EIdSocksServerGeneralError();
  case 2: throw EIdSocksServerPermissionError();
  case 3: throw EIdSocksServerNetUnreachableError();
  case 4: throw EIdSocksServerHostUnreachableError();
  case 5: throw EIdSocksServerConnectionRefusedError();
  case 6: throw EIdSocksServerTTLExpiredError();
  case 7: throw EIdSocksServerCommandError();
  case 8: throw EIdSocksServerAddressError();
  default: throw EIdSocksUnknownError();
  }
}

void NegotiateSocks5(TIdTCPConnection& AConnection, const TSocksInfo& ASocksInfo,
                     const std::string& AHost, int32_t APort) {
  const bool withPassword = ASocksInfo.Authentication == saUsernamePassword;
  // Each of these travels behind one length byte: refuse before the first
  // byte goes out rather than send a length that lies.
  if (withPassword) {
    RefuseIfTooLong(ASocksInfo.UserID, "SOCKS 5", "user name");
    RefuseIfTooLong(ASocksInfo.Password, "SOCKS 5", "password");
  }
  RefuseIfTooLong(AHost, "SOCKS 5", "host name");

  // Method selection. We send | VER=5 | NMETHODS=1 | METHOD |,
  // the proxy answers        | VER | METHOD |.
  const uint8_t method = withPassword ? Socks5MethodUserPass : Socks5MethodNone;
  std::string greeting;
  AppendByte(greeting, Socks5Version);
  AppendByte(greeting, 1);
  AppendByte(greeting, method);
  Send(AConnection, greeting);
  const std::string chosen = ReadSocks5Reply(AConnection, 2);
  if (ByteAt(chosen, 1) != method || ByteAt(chosen, 1) == Socks5NoAcceptableMethod)
    throw EIdSocksAuthMethodError();

  // User name and password. We send | VER=1 | ULEN | UNAME | PLEN | PASSWD |,
  // the proxy answers               | VER | STATUS |   (0 = accepted).
  if (withPassword) {
    std::string login;
    AppendByte(login, Socks5UserPassVersion);
    AppendCounted(login, ASocksInfo.UserID);
    AppendCounted(login, ASocksInfo.Password);
    Send(AConnection, login);
    const std::string status = ReadSocks5Reply(AConnection, 2);
    if (ByteAt(status, 1) != 0)
      throw EIdSocksAuthError();
  }

  // Connect. We send | VER=5 | CMD=1 | RSV=0 | ATYP=3 | LEN | HOST | DSTPORT(2) |:
  // the target always goes as a name, even a dotted one, and is resolved by
  // the proxy.
  std::string connect;
  AppendByte(connect, Socks5Version);
  AppendByte(connect, SocksConnectCommand);
  AppendByte(connect, 0);
  AppendByte(connect, Socks5AddressDomain);
  AppendCounted(connect, AHost);
  AppendPort(connect, APort);
  Send(AConnection, connect);

  // The proxy answers | VER | REP | RSV | ATYP | BND.ADDR | BND.PORT(2) |, where
  // BND.ADDR is 4 bytes (ATYP 1), a length byte and a name (ATYP 3) or 16 bytes
  // (ATYP 4). The first five bytes tell the length of the rest.
  const std::string head = ReadSocks5Reply(AConnection, 5);
  if (ByteAt(head, 1) != 0)
    RaiseSocks5Refusal(ByteAt(head, 1));
  int32_t rest;
  switch (ByteAt(head, 3)) {
  case Socks5AddressIPv4: rest = 4 - 1 + 2; break;
  case Socks5AddressDomain: rest = ByteAt(head, 4) + 2; break;
  case Socks5AddressIPv6: rest = 16 - 1 + 2; break;
  // With an unknown type the length of the answer is unknown too: guessing
  // would leave proxy bytes in the application's data.
  default: throw EIdSocksServerAddressError();
  }
  // The bound address and port are of no use to a client: read and dropped.
  ReadSocks5Reply(AConnection, rest);
}

} // namespace

void NegotiateSocks(TIdTCPConnection& AConnection, const TSocksInfo& ASocksInfo,
                    const std::string& AHost, int32_t APort) {
  // A short numeric address ("127.1") is the address it stands for here too,
  // as it is for a direct connect: the proxy never gets it as a name.
  const std::string numeric = TIdStack::NumericIPv4(AHost);
  const std::string& host = numeric.empty() ? AHost : numeric;
  switch (ASocksInfo.Version) {
  case svSocks4:
  case svSocks4A: NegotiateSocks4(AConnection, ASocksInfo, host, APort); break;
  case svSocks5: NegotiateSocks5(AConnection, ASocksInfo, host, APort); break;
  case svNoSocks: break;
  }
}
