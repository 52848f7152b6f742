// Where the picture of every second comes from when it is not the built-in
// request to CAMERA_HOST: a snapshot URL given with --url or --url-file, or
// one found at run time (an ONVIF device's snapshot URI). The cycle fetches
// whatever the one TSnapshotSource holds, so every way in ends in the same
// fetching, login, picture check and MJPEG handling.
#pragma once

#include <string>

// A snapshot URL taken apart and checked: a scheme the recorder speaks, a
// camera host, a port and the request target as it is sent.
struct TSnapshotURL {
  bool Https = false;
  std::string Host;
  int Port = 80;
  // Path and query as given, made fit for a request line; "/" when empty.
  std::string Target;
};

// Checks Text and fills URL; false with a message fit for the user (it never
// repeats a password: user information is refused without quoting it, and
// secret query values are shown as ***).
bool ParseSnapshotURL(const std::string& Text, TSnapshotURL& URL, std::string& Error);

// The URL with the values of query keys that carry secrets (password, pwd,
// token, user, ...; any case) replaced by ***, for every line, label and
// title that shows it.
std::string HideURLSecrets(const std::string& URL);
// Whether HideURLSecrets would hide anything.
bool URLHasSecrets(const std::string& URL);

class TSnapshotSource {
public:
  // Empty: the built-in request to CAMERA_HOST.
  bool Empty() const { return FFetch.empty(); }
  void Set(const TSnapshotURL& URL);
  void Clear();
  // The URL the client fetches: the port always named, so that the client
  // keeps its connection from one second to the next.
  const std::string& FetchURL() const { return FFetch; }
  // scheme://host[:port]/target with the secrets hidden.
  const std::string& Shown() const { return FShown; }
  const TSnapshotURL& URL() const { return FURL; }

private:
  TSnapshotURL FURL;
  std::string FFetch;
  std::string FShown;
};

// What the window's cycle fetches; set before the window is made, or later
// by whatever finds the URL at run time.
extern TSnapshotSource SnapshotSource;
