// The simulated camera's ONVIF device service (--onvif): enough of the device
// and media services for a client to find the snapshot, with the login a real
// device checks (a WS-Security UsernameToken with a password digest whose
// time stamp must be near the device's own clock) and a clock that can be set
// off from the real one. Written apart from the recorder's client, so that the
// two check each other.
#pragma once

#include <cstdint>
#include <string>

struct TOnvifDeviceOptions {
  // The login every call but GetSystemDateAndTime needs; empty user: none.
  std::string User;
  std::string Password;
  // The device's clock minus the real one.
  int64_t ClockOffsetSecs = 0;
  // The snapshot's path and query, on the address the request came to.
  std::string SnapshotTarget;
  bool Tls = false;
};

struct TOnvifReply {
  int Code = 200;
  std::string Body;
};

class TOnvifDevice {
public:
  explicit TOnvifDevice(TOnvifDeviceOptions AOptions) : Options(std::move(AOptions)) {}

  // The paths the services answer at.
  static bool IsServicePath(const std::string& Path);
  // The answer to one SOAP request Body POSTed to Path; Host is the request's
  // Host header (the address the client reached the device at).
  TOnvifReply Answer(const std::string& Path, const std::string& Host,
                     const std::string& Body) const;

private:
  TOnvifDeviceOptions Options;
};
