// Failures of a snapshot cycle that the metrics tell apart.
#pragma once

#include "platform/rtl/SysUtils.h"

// The whole exchange took longer than its deadline and was stopped: a
// time-out, like a read that timed out.
class ESnapshotTooSlow : public Exception {
public:
  using Exception::Exception;
};
