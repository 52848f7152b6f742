// The Windows side of Winsock.h: the real library's types, constants and
// error codes under the names the stack binding uses. The 1.1 calls are
// declared once in Winsock.h for both platforms, with the argument types the
// binding passes (the same machine layout as the system's own declarations),
// so that the entries resolved from the real "wsock32.dll" fill the same typed
// table as on the other platforms. Nothing is defined on Windows: the binding
// only ever calls through the table.
#pragma once

#include "platform/rtl/WindowsHeaders.h"

namespace Winsock {

using ::BOOL;
using ::DWORD;
using ::FARPROC;
using ::HANDLE;
using ::HMODULE;
using ::HWND;
using ::WORD;

inline constexpr uint32_t WINSOCK_FD_SETSIZE = FD_SETSIZE;
static_assert(WINSOCK_FD_SETSIZE == 64, "socket sets hold 64 sockets, as in the 1.1 interface");
using ::fd_set;
using ::WSADATA;

inline constexpr WORD WINSOCK_VERSION_1_1 = 0x0101;

// There is no flag that says more data follows: 0, and the connection holds
// the pieces of a message back itself.
inline constexpr int SEND_MORE_FLAG = 0;
// What stands for Linux's IP_BIND_ADDRESS_NO_PORT: a bound socket's port may
// serve outgoing connections to other destinations too (SO_REUSE_UNICASTPORT,
// Windows 10 1703 and later; older systems refuse it, which is harmless).
inline constexpr int BIND_PORT_AT_CONNECT_LEVEL = SOL_SOCKET;
inline constexpr int BIND_PORT_AT_CONNECT = 0x3007;

// Every Windows this builds for is of the NT line, which sends files itself.
inline constexpr DWORD Win32Platform = VER_PLATFORM_WIN32_NT;

} // namespace Winsock
