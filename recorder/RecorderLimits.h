// Every fixed number of the recorder, in one place.
#pragma once

#include <cstddef>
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

// Longest a whole snapshot exchange (connect, request and answer) may take.
// Each wait has its own bound above, but a camera trickling a byte every few
// seconds would pass every one of them and hold the window for days; past this
// the transfer is stopped and the cycle fails. Ten seconds is twenty times
// what a healthy camera on a local network needs for a 4CIF picture.
constexpr int32_t SnapshotTimeoutMs = 10000;
// An MJPEG stream's cycle waits for its frame until this long before the
// next second's tick, to store it in time.
constexpr int32_t StreamMarginMs = 30;

// While the camera keeps failing, a summary of the failures goes out at most
// this often.
constexpr double FailureSummaryIntervalSecs = 60.0;
// Any two report lines are at least this far apart, however failures and
// recoveries alternate: at most about two lines a minute.
constexpr double FailureLineGapSecs = 30.0;

// When a snapshot's name is taken (local time repeating after the clocks go
// back), the new one is stored as hhnnss-1.jpg, hhnnss-2.jpg, ... up to this
// number; past it the cycle fails rather than replace a snapshot.
constexpr int MaxSameNameSnapshots = 1000;

// Temporary files a crash may have left are looked for in this many of the
// newest day folders (the crash happened in the folder being filled then; a
// full scan of a years-old store would take minutes).
constexpr int StaleTempScanFolders = 2;

// Largest camera password file read: a password is a line, and a larger file
// is more likely the wrong file than a password.
constexpr int64_t MaxPasswordFileBytes = 4096;
// Largest --url-file: one URL, query credentials and all.
constexpr int64_t MaxURLFileBytes = 8192;
// Largest configuration file (--config): a thousand cameras take about
// 100 KiB; a larger file is more likely the wrong file than a camera list.
constexpr int64_t MaxFleetConfigBytes = int64_t{1} << 20;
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
// After the clock looked wrong (a jump of more than a day, days in the store
// later than today), removal by age waits until the clock has kept step with
// the steady clock this long: time enough for a time server or a person to
// set it right, short enough that a disk with --keep-days alone does not fill.
constexpr double ClockTrustSecs = 24 * 3600;
// Largest --keep-days: a century.
constexpr int MaxKeepDays = 36500;

// The time-zone file is looked at this often: a new zone is noticed within
// this time (well within a minute) at the cost of one stat.
constexpr int ZoneCheckIntervalMs = 10000;

// The metrics file is written again this often.
constexpr int MetricsIntervalMs = 10000;

// Alerts (--on-event): a hook program running longer than this is ended, its
// whole process group, first asked (SIGTERM) and after the grace told.
constexpr int HookTimeoutMs = 10000;
constexpr int HookGraceMs = 1000;
// What a failed hook wrote on its standard error is reported up to this much.
constexpr int MaxHookStderrBytes = 1024;
// Events waiting for a slow hook; past this the oldest is dropped.
constexpr int MaxQueuedEvents = 16;
// At most one event of a kind this often; a later one waits for its turn.
constexpr double EventRepeatSecs = 60.0;
// No picture for this long is a "down" (--down-after).
constexpr int DefaultDownAfterSecs = 30;
constexpr int MaxDownAfterSecs = 86400;

// A device's SOAP answer is read whole into memory: a GetProfiles answer of a
// many-channel recorder is some tens of KiB, so 1 MiB leaves room and stops a
// device (or something posing as one) that never ends its answer.
constexpr int64_t MaxOnvifAnswerBytes = int64_t{1} << 20;
// Elements nested deeper than this end the reading of an answer: the deepest
// value discovery needs sits about ten levels down, and the tree the answer is
// read into is walked recursively.
constexpr int MaxOnvifElementDepth = 48;
// Longest a whole discovery (its four or five calls) may take: it runs in the
// window's thread, between two snapshots.
constexpr int32_t OnvifDiscoveryTimeoutMs = 15000;
// A device that gave no usable snapshot URI is asked again this often.
constexpr int OnvifRetrySecs = 60;
// Snapshot failures in a row after which the device is asked for its URI
// again: a firmware update can move the snapshot.
constexpr int OnvifRediscoverAfterFailures = 60;
// The WS-Security nonce, in raw bytes.
constexpr int OnvifNonceBytes = 16;

// Cameras one recorder runs from a configuration file. Each has a thread and
// a socket; a thousand measured well on two cores, and the limit leaves room
// without letting a generated file start an unbounded number of threads.
constexpr int MaxCameras = 4096;
// A configuration file is looked at this often for a change (a reload by
// SIGHUP is at once).
constexpr int ConfigCheckIntervalMs = 60000;
// How long the end of a recorder with many cameras waits for cycles under
// way; a camera still stuck then is not waited for.
constexpr int FleetStopWaitSecs = 1;
// Stack of each camera's thread: a snapshot cycle (TLS handshake included)
// uses well under 100 KiB, and only the pages touched cost memory.
constexpr size_t CameraThreadStackBytes = size_t{256} << 10;

} // namespace RecorderLimits
