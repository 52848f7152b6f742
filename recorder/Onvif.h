// Finding a camera's snapshot URI by asking the camera itself (its ONVIF
// device service) instead of guessing a path. The exchange, each step a SOAP
// 1.2 POST over the library's HTTP client:
//   1. GetSystemDateAndTime: the device's clock, so that the login's time
//      stamp is in the device's time (asked without a login);
//   2. GetServices: the media service's address, Media2 preferred; a device
//      that refuses it is asked GetCapabilities (Media) instead;
//   3. GetProfiles at the media service: the profile tokens;
//   4. GetSnapshotUri for the first profile (or the one asked for).
// Every request from 2 on carries a WS-Security UsernameToken (password
// digest) when a user is given; a device that answers 401 gets HTTP Digest
// or Basic from the client as any camera does.
//
// The result is a URL string the recorder fetches like any snapshot URL, or
// an EOnvifError whose message is the device's own reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/IdHTTP.h"
#include "platform/rtl/SysUtils.h"
#include "recorder/OnvifAnswer.h"

inline constexpr const char* OnvifDefaultPath = "/onvif/device_service";

// Discovery failed: the message names the step and the device's reason.
class EOnvifError : public Exception {
public:
  using Exception::Exception;
  EOnvifError(std::string AMessage, bool AAnswered, std::string ASubcode = {})
      : Exception(std::move(AMessage)), Answered(AAnswered), Subcode(std::move(ASubcode)) {}
  // The device answered (with a fault, an HTTP refusal or an unusable
  // answer), as opposed to not being reached at all.
  bool Answered = false;
  // The fault's subcode ("NotAuthorized"), or "HTTP 401" for a refused login.
  std::string Subcode;
};

// DEVICE as given by the user (HOST, HOST:PORT, or an http:// or https:// URL
// of the device service) as the device service's URL; the default path when
// none is given. False with Error for anything else (a URL with user
// information among them: the password has its own way in).
bool OnvifDeviceURL(const std::string& ADevice, std::string& AURL, std::string& AError);

// Base64(SHA-1(ANonce + ACreated + APassword)); ANonce raw bytes.
std::string OnvifPasswordDigest(const std::string& ANonce, const std::string& ACreated,
                                const std::string& APassword);
// Seconds since 1970 UTC as "YYYY-MM-DDThh:mm:ssZ".
std::string OnvifCreated(int64_t AUnixSeconds);

class TOnvifClient {
public:
  // AHttp is the caller's client, with its time-outs and secure channel; the
  // login is set on it here.
  explicit TOnvifClient(TIdHTTP& AHttp) : FHttp(AHttp) {}

  std::string User;
  std::string Password;
  // The profile whose snapshot is wanted; empty: the first one.
  std::string ProfileToken;
  // Our clock, seconds since 1970 UTC; empty: the system's. Tests set it.
  std::function<int64_t()> Clock;
  // The nonce's raw bytes for each request; empty: random. Tests set it.
  std::function<std::string()> NonceSource;
  // Longest a whole discovery may take, in ms; 0: only the client's own waits.
  int32_t TimeoutMs = 0;

  // Runs the whole discovery against ADeviceURL (from OnvifDeviceURL) and
  // returns the snapshot URI. Raises EOnvifError.
  std::string SnapshotURI(const std::string& ADeviceURL);

  // The device's clock minus ours in seconds, as learnt by the last discovery.
  int64_t ClockOffset() const { return FClockOffset; }
  // The media service the last discovery used (its XAddr as reached).
  const std::string& MediaURL() const { return FMediaURL; }

private:
  // One call: AAction in ANamespace with ABody (the request's inner XML) to
  // AURL; the answer's response element. A fault or an HTTP refusal raises
  // EOnvifError naming AAction and the device's reason.
  TXmlElement Call(const std::string& AURL, const char* ANamespace, const char* AAction,
                   const std::string& ABody, bool ASecured);
  std::string SecurityHeader();
  int64_t Now() const;
  void LearnClock(const std::string& ADeviceURL);
  void FindMedia(const std::string& ADeviceURL);

  TIdHTTP& FHttp;
  int64_t FClockOffset = 0;
  // When the discovery under way must be over (steady clock, ms); 0: never.
  int64_t FDeadline = 0;
  std::string FMediaURL;
  // How the device names itself (its device service's XAddr), to tell its
  // own addresses from others.
  std::string FSelfURL;
  const char* FMediaNamespace = nullptr;
};
