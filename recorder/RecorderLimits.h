// Every fixed number of the recorder, in one place.
#pragma once

#include <cstdint>

namespace RecorderLimits {

// A camera that takes longer than this to accept the connection fails the
// cycle; the next tick tries again.
constexpr int32_t ConnectTimeoutMs = 3000;
// Longest wait for any piece of the camera's answer. A camera that accepts and
// then stays silent fails the cycle with "Read timed out." instead of holding
// the window forever.
constexpr int32_t ReadTimeoutMs = 5000;

// Largest snapshot body held in memory. A 4CIF JPEG is a few hundred KiB at
// most; a longer (or endless) body is refused rather than allowed to eat the
// memory of a program that runs for days.
constexpr int64_t MaxSnapshotBytes = int64_t{32} << 20;

// While the camera keeps failing, a summary of the failures goes out at most
// this often.
constexpr double FailureSummaryIntervalSecs = 60.0;

// Temporary files a crash may have left are looked for in this many of the
// newest day folders (the crash happened in the folder being filled then; a
// full scan of a years-old store would take minutes).
constexpr int StaleTempScanFolders = 2;

// Retention looks at the store this often (a worker thread: a pass never
// holds up a tick). At 60 KB a second ten seconds are 600 KB of new pictures,
// far below any sensible --min-free.
constexpr int RetentionIntervalMs = 10000;
// Under --min-free the current day loses its oldest files this many at a
// time, the free space looked at again after each batch.
constexpr int RetentionFileBatch = 256;
// Niceness of the retention worker: below the snapshots, above starving.
constexpr int RetentionNice = 10;
// The newest part of the current day that --min-free never removes.
constexpr int RetentionProtectedSecs = 3600;
// Largest --keep-days: a century.
constexpr int MaxKeepDays = 36500;

// The metrics file is written again this often.
constexpr int MetricsIntervalMs = 10000;

} // namespace RecorderLimits
