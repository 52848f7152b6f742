// Notices a new time zone (timedatectl set-timezone puts a new
// /etc/localtime in place) while the recorder runs, so new day folders and
// file names follow the zone the machine is set to. The C library reads the
// zone once; this looks at the zone file's identity at most every
// RecorderLimits::ZoneCheckIntervalMs and has it read again when it changed.
// Between two looks a tick costs one comparison.
#pragma once

#include <cstdint>
#include <string>

class TZoneWatch {
public:
  explicit TZoneWatch(std::string APath = "/etc/localtime");
  // SteadyMs: the steady clock. True when the zone was read again.
  bool Poll(int64_t SteadyMs);

private:
  std::string Identity() const;

  std::string FPath;
  std::string FIdentity;
  int64_t FNextMs = 0;
};
