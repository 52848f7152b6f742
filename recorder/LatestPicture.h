// latest.jpg in the store root: always the newest picture, under a name that
// never changes, for dashboards and the viewer's live mode. A hard link where
// the file system has them (no bytes written), a copy where it does not; either
// way made under a temporary name and renamed over the old one, so a reader
// gets the old picture or the new one, whole.
#pragma once

#include <functional>
#include <string>

class TLatestPicture {
public:
  // StoreDir: the store root as a real path.
  explicit TLatestPicture(std::string AStoreDir);

  // Points latest.jpg at the picture stored at Path (a real path). False when
  // neither a link nor a copy could be made; the old latest.jpg stays then.
  // Never throws: it runs on every tick.
  bool Update(const std::string& Path) noexcept;

  // A line of report, once, the first time latest.jpg cannot be made;
  // standard error unless replaced.
  std::function<void(const std::string& Line)> Output;

private:
  std::string FStoreDir;
  // The file system refused a link once: copy from then on.
  bool FCopy = false;
  bool FReported = false;
};
