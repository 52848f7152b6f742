// A name lookup with a time limit. The system's lookup cannot be
// interrupted, and name servers that drop queries make it wait through every
// retry of every server; so the lookup runs in a thread of its own and the
// caller waits for it only as long as it may. A lookup that takes longer
// fails with "try again" (11002) and finishes unseen in the background.
#pragma once

#include <cstdint>
#include <string>

#include "stack/IdStack.h"

// Like AStack.HostToAddress, but failing with EIdSocketError 11002 once
// ATimeOut milliseconds have passed. WaitForever (or a host that needs no
// lookup) asks AStack directly.
std::string HostToAddressWithin(TIdStack& AStack, const std::string& AHost, int32_t ATimeOut);
