// On Windows the sockets library is the system's own: the loader opens the
// real file and finds its exports.
#ifdef _WIN32

#include "platform/winsock/LibrarySystem.h"

namespace Winsock {

void* OpenSystemLibrary(const std::string& NormalName) {
  return reinterpret_cast<void*>(::LoadLibraryA(NormalName.c_str()));
}

FARPROC SystemLibraryProc(void* Library, const char* Name) {
  return ::GetProcAddress(static_cast<::HMODULE>(Library), Name);
}

void CloseSystemLibrary(void* Library) {
  ::FreeLibrary(static_cast<::HMODULE>(Library));
}

} // namespace Winsock

#endif // _WIN32
