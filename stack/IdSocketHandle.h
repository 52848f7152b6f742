// One operating-system socket together with the addresses it is bound and
// connected to. Every call goes through the process-wide stack. A long
// readability wait is cut into slices while an anti-freeze is active, so the
// application can work between them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Classes.h"
#include "stack/IdStack.h"

class TIdSocketHandle : public TCollectionItem {
public:
  // A collection is optional; our connections make their handle without one.
  explicit TIdSocketHandle(TCollection* ACollection);
  // Closes a socket still open.
  ~TIdSocketHandle() override;

  // Copies the four addresses from a handle of exactly this class (never the
  // socket); anything else goes to the platform's assignment.
  void Assign(TPersistent* Source) override;

  // Closes any socket held (clearing all addresses), then opens an AF_INET
  // socket; EIdInvalidSocket when the stack refuses.
  void OpenOsSocket(int32_t ASocketType, int32_t AProtocol);
  // Shuts the socket down for sending and closes it, then clears the remote
  // address (and the local one with AResetLocal). Never raises.
  virtual void CloseOsSocket(bool AResetLocal);
  // The raw call result; on success the local and remote bindings are read back.
  virtual int32_t ConnectToRemote(int32_t AFamily);
  virtual int32_t ReceiveDatagram(void* ABuffer, int32_t ALength, int32_t AFlags,
                                  std::string& AFromIP, int32_t& AFromPort);

  // Byte count, 0 for the peer's orderly close, SOCKET_ERROR on failure.
  int32_t ReceiveBytes(void* ABuffer, int32_t ALength, int32_t AFlags);
  int32_t SendBytes(const void* ABuffer, int32_t ALength, int32_t AFlags);
  void SetSocketOption(int32_t ALevel, int32_t AOptName, const void* AOptVal, int32_t AOptLen);
  // Binds to IP:Port (empty/0: any), then reads back what was bound.
  void BindLocal();
  void SetRemote(const std::string& AIP, int32_t APort);
  // True when data, the peer's close or an error is waiting. Raises
  // EIdConnClosedGracefully when the handle holds no socket.
  bool WaitReadable(int32_t ATimeOut);
  void ReadLocalBinding();
  void ReadRemoteBinding();
  // Forgets the socket without closing it, and clears the addresses.
  void ClearBinding(bool AResetLocal);

  TSocket OsSocket() const { return FOsSocket; }
  bool HasSocket() const { return FHasSocket; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  int32_t RemotePort() const { return FRemotePort; }

  std::string IP;   // local address: to bind to before a bind, in use after it
  int32_t Port = 0; // local port: 0 = any before a bind

private:
  // One readiness wait and the anti-freeze hook; the select result.
  int32_t WaitSlice(int32_t ATimeOut);

  TSocket FOsSocket = INVALID_SOCKET;
  bool FHasSocket = false;
  std::string FRemoteIP;
  int32_t FRemotePort = 0;
};
