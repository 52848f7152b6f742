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

// Largest camera password file read: a password is a line, and a larger file
// is more likely the wrong file than a password.
constexpr int64_t MaxPasswordFileBytes = 4096;

} // namespace RecorderLimits
