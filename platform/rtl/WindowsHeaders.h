// The system headers of Windows, included one way everywhere: without the
// parts that define macros named like our own functions and constants, and
// with the few such macros that remain undone. Windows builds only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Drawing, with its GetObject and *_CHARSET macros, is for the window layer's
// own source file alone.
#ifndef NOGDI
#define NOGDI
#endif
#include <windows.h>
#include <winsock2.h>

#undef DeleteFile
#undef CreateDirectory
#undef GetCurrentTime
