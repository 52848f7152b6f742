#include "http/IdURI.h"

#include <algorithm>
#include <string_view>

#include "http/IdGlobal.h"

namespace {

// A "://" counts as the end of a scheme only when no "/", "?" or "#" stands
// before it: in "/login?next=http://other/x" it belongs to the query of a
// path on the current server, not to a URL of another host.
int SchemeEnd(std::string_view U) {
  int p = FindPosition("://", U);
  if (p > 0 &&
      U.substr(0, static_cast<size_t>(p - 1)).find_first_of("/?#") != std::string_view::npos)
    return 0;
  return p;
}

} // namespace

TIdURI::TIdURI(const std::string& AURI) {
  if (!AURI.empty())
    SetFullURL(AURI);
}

void TIdURI::ForwardSlashes(std::string& AText) {
  // No byte of single-byte or UTF-8 text is a double-byte lead byte, so every
  // byte is looked at on its own.
  std::replace(AText.begin(), AText.end(), '\\', '/');
}

void TIdURI::SplitURL(std::string AURL, std::string& AScheme, std::string& AHostName,
                      std::string& ADirPath, std::string& AResourceName, std::string& APortText,
                      std::string& AFragment) {
  ForwardSlashes(AURL);
  std::string_view u = AURL;

  AScheme.clear();
  AHostName.clear();
  if (int p = SchemeEnd(u); p > 0) {
    AScheme.assign(u.substr(0, static_cast<size_t>(p - 1)));
    u.remove_prefix(static_cast<size_t>(p + 2));
    // The authority runs to the first "/", "?" or "#": in "web://h:8080?x=1"
    // the port is 8080 and the query belongs to the path "/".
    const size_t end = u.find_first_of("/?#");
    std::string_view authority = u.substr(0, end);
    u = end == std::string_view::npos ? std::string_view() : u.substr(end);
    int colon = FindPosition(":", authority);
    AHostName.assign(colon > 0 ? authority.substr(0, static_cast<size_t>(colon - 1)) : authority);
    APortText.assign(colon > 0 ? authority.substr(static_cast<size_t>(colon)) : std::string_view());
  }

  // Directory path: up to and including the last "/" of what is left.
  const size_t k = static_cast<size_t>(FindLast("/", u));
  if (k == 0 || u[0] != '/') {
    ADirPath.assign("/");
    ADirPath.append(u.substr(0, k));
  } else {
    ADirPath.assign(u.substr(0, k));
  }
  u.remove_prefix(k);

  // The fragment follows the first "#" of the resource part.
  int hash = FindPosition("#", u);
  AResourceName.assign(hash > 0 ? u.substr(0, static_cast<size_t>(hash - 1)) : u);
  AFragment.assign(hash > 0 ? u.substr(static_cast<size_t>(hash)) : std::string_view());
}

void TIdURI::SetFullURL(const std::string& AURL) {
  FFullURL = AURL;
  ForwardSlashes(FFullURL);
  SplitURL(FFullURL, FScheme, FHostName, FDirPath, FResourceName, FPortText, FFragment);
}
