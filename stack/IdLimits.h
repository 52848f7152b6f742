// Bounds of the socket stack, in one place.
#pragma once

#include <cstdint>

#include "platform/winsock/Winsock.h"

// Sockets one wait list of SockSelect may hold; one more raises EIdStackSetSizeExceeded.
inline constexpr int32_t IdMaxSocketsPerSet = static_cast<int32_t>(Winsock::WINSOCK_FD_SETSIZE);

// Room given to gethostname for the local host's name, in characters.
inline constexpr int32_t IdHostNameBufferSize = 250;

// Bytes of an IPv4 socket address as every address-taking call receives it.
inline constexpr int32_t IdSockAddrInSize = 16;

// The sockets library version the stack asks for at start-up (1.1).
inline constexpr uint16_t IdRequestedSocketVersion = 0x0101;
