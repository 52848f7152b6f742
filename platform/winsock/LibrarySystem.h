// What the library loader (Loader.cpp) asks of the platform: open a library
// file by its normalised name ("wsock32.dll"), find an export in it, close it.
// Over POSIX the only library is the layer's own; on Windows these are the
// kernel's loader calls.
#pragma once

#include <string>

#include "platform/winsock/Winsock.h"

namespace Winsock {

// nullptr when there is no such library; the last error then says why.
void* OpenSystemLibrary(const std::string& NormalName);
FARPROC SystemLibraryProc(void* Library, const char* Name);
void CloseSystemLibrary(void* Library);

} // namespace Winsock
