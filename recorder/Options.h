// The recorder's command line, its only settings:
//   recorder [--headless] [--drive-c DIR] [--user USER [--password-file FILE]]
//            [--https [--cacert FILE] [--pinnedpubkey PIN] [--insecure]]
//            CAMERA_HOST | --onvif DEVICE [--onvif-profile TOKEN]
#pragma once

#include <string>

#include "recorder/Alerts.h"
#include "recorder/Upkeep.h"

struct TRecorderOptions {
  bool Headless = false;
  // Every camera of this configuration file instead of one camera.
  std::string Config;
  // Where the paths' drive C lives; empty: the current directory.
  std::string DriveC;
  std::string CameraHost;
  // Camera login; empty: none. The password never comes from the command line.
  std::string User;
  std::string PasswordFile;
  bool Help = false;
  // The camera over HTTPS (port 443) instead of HTTP, and how it is trusted.
  bool Https = false;
  std::string CAFile;
  std::string PinnedPublicKey;
  bool Insecure = false;
  TUpkeepOptions Upkeep;
  // No latest.jpg in the store root.
  bool NoLatest = false;
  TAlertOptions Alerts;
  // The camera found over ONVIF instead of CAMERA_HOST: DEVICE as given, its
  // device service's URL (https:// with --https), and the profile wanted.
  std::string OnvifDevice;
  std::string OnvifDeviceURL;
  std::string OnvifProfile;
  // The snapshot URL instead of CAMERA_HOST, given as it is or as the first
  // line of a file (for URLs with credentials in the query).
  std::string URL;
  std::string URLFile;
  // Identical pictures in a row before "unchanged since" is reported; 0: never.
  int UnchangedAfter = 60;
};

// The login's password, from the first source there is: --password-file, the
// service credential $CREDENTIALS_DIRECTORY/camera-password, the environment
// variable CAMERA_PASSWORD. One line end at the end of a file is not part of
// it. False with Error when there is none or the file cannot be read; Error
// names the source, never the password.
bool LoadCameraPassword(const TRecorderOptions& Options, std::string& Password, std::string& Error);

// Parses argv; on a mistake returns false with Error saying what is wrong.
bool ParseRecorderOptions(int argc, const char* const* argv, TRecorderOptions& Options,
                          std::string& Error);

// The snapshot URL of --url, of --url-file or of the service credential
// camera-url, checked, and checked against the other options (--https and its
// trust options need an https:// URL). False with Error when there is none
// (no URL asked for: true with URL.Host empty) or it cannot be used; Error
// never holds a secret of the URL.
struct TSnapshotURL;
bool LoadSnapshotURL(const TRecorderOptions& Options, TSnapshotURL& URL, std::string& Error);

// A host name (letters, digits and hyphens in dot-separated labels) or the
// dotted IPv4 address of one machine (not 0.x.x.x, multicast or broadcast),
// and nothing else: no port, no path, no blanks, no control characters. The
// snapshot URL is built from it as it stands.
bool IsCameraHost(const std::string& Host);

// Fixes drive C at start, so the store stays where it was announced: the
// folder --drive-c names, or the current directory. On Windows drive C is
// real and stands in a folder only when asked. False with Error when the
// folder is not there.
bool SetUpDriveC(const TRecorderOptions& Options, std::string& Error);

// The text -h prints.
std::string RecorderUsage(const std::string& Program);
