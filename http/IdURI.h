// A URL cut into the parts the HTTP client works with. The split is purely
// textual and never fails: backslashes count as slashes, and a text without
// a scheme is a path on the current server.
#pragma once

#include <string>

#include "platform/rtl/Classes.h"

class TIdURI : public TObject {
public:
  // A non-empty AURI is split at once (as by SetFullURL).
  explicit TIdURI(const std::string& AURI = {});

  // Fills the six parts of AURL. Host, scheme, directory path and resource
  // name are always written; the fragment too. APortText is written only when
  // the URL has a scheme and host, so a path keeps the port it had.
  // The authority ends at the first "/", "?" or "#". ADirPath always begins
  // with "/"; the directory path ends at the last "/" after the host, even one
  // inside the query.
  static void SplitURL(std::string AURL, std::string& AScheme, std::string& AHostName,
                       std::string& ADirPath, std::string& AResourceName, std::string& APortText,
                       std::string& AFragment);
  // Every "\" becomes "/".
  static void ForwardSlashes(std::string& AText);

  const std::string& ResourceName() const { return FResourceName; }
  const std::string& Scheme() const { return FScheme; }
  const std::string& FullURL() const { return FFullURL; }
  const std::string& DirPath() const { return FDirPath; }
  const std::string& PortText() const { return FPortText; }
  const std::string& Fragment() const { return FFragment; }
  const std::string& HostName() const { return FHostName; }

  // Stores AURL with forward slashes and splits it into the fields above.
  void SetFullURL(const std::string& AURL);

private:
  std::string FResourceName;
  std::string FScheme;
  std::string FFullURL;
  std::string FDirPath;
  std::string FPortText;
  std::string FFragment;
  std::string FHostName;
};
