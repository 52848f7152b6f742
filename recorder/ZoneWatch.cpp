#include "recorder/ZoneWatch.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#ifndef _WIN32
#include <climits>
#include <unistd.h>
#endif

#include "recorder/RecorderLimits.h"

TZoneWatch::TZoneWatch(std::string APath) : FPath(std::move(APath)) {
  FIdentity = Identity();
}

std::string TZoneWatch::Identity() const {
#ifdef _WIN32
  return {};
#else
  // The link's target (a zone chosen by name) and the file it leads to (a
  // zone file copied or mounted in place).
  std::string Id;
  char Target[PATH_MAX];
  const ssize_t N = ::readlink(FPath.c_str(), Target, sizeof Target - 1);
  if (N > 0)
    Id.assign(Target, static_cast<size_t>(N));
  struct stat St;
  if (::stat(FPath.c_str(), &St) == 0)
    Id += "|" + std::to_string(St.st_dev) + ":" + std::to_string(St.st_ino) + ":" +
          std::to_string(St.st_size) + ":" + std::to_string(St.st_mtim.tv_sec) + "." +
          std::to_string(St.st_mtim.tv_nsec);
  return Id;
#endif
}

bool TZoneWatch::Poll(int64_t SteadyMs) {
  if (SteadyMs < FNextMs)
    return false;
  FNextMs = SteadyMs + RecorderLimits::ZoneCheckIntervalMs;
  // A zone given in TZ is the user's choice, not the machine's.
  if (std::getenv("TZ") != nullptr)
    return false;
  std::string Now = Identity();
  if (Now == FIdentity)
    return false;
  FIdentity = std::move(Now);
  tzset();
  return true;
}
