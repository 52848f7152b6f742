// The recorder's camera when it is found over ONVIF (--onvif DEVICE): the
// snapshot URL of each cycle comes from asking the device, and the device is
// asked again when that URL is missing or stops working:
//   - no usable URI (a fault, an rtsp:// URI, no profiles, no answer): each
//     cycle fails with the device's reason, and the device is asked again
//     about once a minute;
//   - a run of failed snapshots (a firmware update may have moved the
//     picture): the device is asked again; if that fails the URL found
//     before is kept.
// Discovery has a client of its own, so the snapshot client's kept
// connection and login are left as they are.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/IdHTTP.h"
#include "recorder/Onvif.h"

class TSnapshotSource;

class TOnvifSource {
public:
  struct TSettings {
    // From OnvifDeviceURL.
    std::string DeviceURL;
    std::string User;
    std::string Password;
    std::string ProfileToken;
    // Trust for an https:// device (as for the camera).
    std::string CAFile;
    std::string PinnedPublicKey;
    bool Insecure = false;
    // Whether the snapshot client speaks TLS (an https:// snapshot needs it).
    bool TlsSnapshots = false;
    // Where each cycle's URL goes; null: the window's SnapshotSource.
    TSnapshotSource* Target = nullptr;
  };

  explicit TOnvifSource(TSettings ASettings);
  ~TOnvifSource();
  TOnvifSource(const TOnvifSource&) = delete;
  TOnvifSource& operator=(const TOnvifSource&) = delete;

  // Asks the device now; true when a URL was found. The URL found, or the
  // reason there is none, is kept either way.
  bool Discover();
  // The snapshot URL for this cycle, asking the device first when it is due.
  // Raises EOnvifError with the device's reason when there is none.
  std::string URLForCycle();
  // Puts this cycle's URL (URLForCycle) into the target source, so that the
  // cycle fetches it exactly as a --url. Raises EOnvifError, also for a URL
  // the snapshot client cannot fetch.
  void PrepareCycle();
  // The cycle's outcome, which counts the failures in a row.
  void CycleDone(bool AStored);

  const std::string& URL() const { return FURL; }
  const std::string& Reason() const { return FReason; }
  // Called whenever discovery finds a URL other than the one before.
  std::function<void(const std::string& AURL)> OnFound;
  // Seconds of a steady clock; empty: the system's. Tests set it.
  std::function<double()> Clock;
  // The discovery itself, for tests that set its clock and nonce.
  TOnvifClient& Client() { return *FClient; }

private:
  double Now() const;

  TSettings FSettings;
  std::unique_ptr<TIdHTTP> FHttp;
  std::unique_ptr<TComponent> FTls;
  std::unique_ptr<TOnvifClient> FClient;
  std::string FURL;
  // The URL last put into SnapshotSource.
  std::string FApplied;
  std::string FReason;
  bool FAsked = false;
  double FLastAsked = 0;
  int FFailuresInRow = 0;
};

// AURL as it may be shown: user information dropped, and the values of query
// keys that carry secrets (password, pwd, token, user, ...) as "***", as
// every URL the recorder shows.
std::string ShownSnapshotURL(const std::string& AURL);
