// A new time zone while running, in a private mount namespace whose
// /etc/localtime the test replaces by bind mounts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/rtl/SysUtils.h"
#include "recorder/RecorderLimits.h"
#include "recorder/ZoneWatch.h"

namespace {

// Minutes the local clock is ahead of UTC now, as the recorder names files.
long OffsetMinutes() {
  const time_t T = time(nullptr);
  tm Utc{};
  gmtime_r(&T, &Utc);
  // Builds UTC in the same day-based type that Now returns. The tm fields count years from 1900
  // and months from 0.
  const TDateTime U =
      EncodeDate(static_cast<uint16_t>(Utc.tm_year + 1900), static_cast<uint16_t>(Utc.tm_mon + 1),
                 static_cast<uint16_t>(Utc.tm_mday)) +
      EncodeTime(static_cast<uint16_t>(Utc.tm_hour), static_cast<uint16_t>(Utc.tm_min),
                 static_cast<uint16_t>(Utc.tm_sec), 0);
  // The difference is in days: Tokyo's 0.375 * 86400 / 60 gives 540 minutes. Rounding hides the
  // moment that passes between the two clock readings.
  return std::lround((Now() - U) * SecsPerDay / 60);
}

TEST(ZoneWatch, ANewZoneFileIsReadWithinTheInterval) {
  if (std::getenv("TZ") != nullptr)
    GTEST_SKIP() << "TZ decides the zone here";
  const char* Tokyo = "/usr/share/zoneinfo/Asia/Tokyo";
  const char* Kolkata = "/usr/share/zoneinfo/Asia/Kolkata";
  if (access(Tokyo, R_OK) != 0 || access(Kolkata, R_OK) != 0)
    GTEST_SKIP() << "no zone files here";
  // Making the mounts private, recursively, keeps the bind mounts below from spreading to the rest
  // of the system.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
  ASSERT_EQ(mount(Tokyo, "/etc/localtime", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  tzset();
  TZoneWatch Watch;
  // The caller supplies the time in milliseconds, so the test crosses the interval without
  // sleeping.
  EXPECT_FALSE(Watch.Poll(1000));
  EXPECT_EQ(OffsetMinutes(), 9 * 60);

  ASSERT_EQ(mount(Kolkata, "/etc/localtime", nullptr, MS_BIND, nullptr), 0);
  // The file is already another one, but one millisecond before the interval is up it is not yet
  // noticed.
  EXPECT_FALSE(Watch.Poll(1000 + RecorderLimits::ZoneCheckIntervalMs - 1));
  EXPECT_TRUE(Watch.Poll(1000 + RecorderLimits::ZoneCheckIntervalMs));
  EXPECT_EQ(OffsetMinutes(), 5 * 60 + 30);

  // The two bind mounts lie on top of each other, so each needs its own unmount before the zone is
  // read again for later tests.
  umount2("/etc/localtime", MNT_DETACH);
  umount2("/etc/localtime", MNT_DETACH);
  tzset();
}

} // namespace
