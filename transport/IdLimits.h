// Every bound of the transport layer, with its default. Tests and benchmarks
// refer to these names rather than to the numbers.
#pragma once

#include <cstdint>

// Size of one socket receive (the connection's RecvBufferSize).
inline constexpr int32_t IdDefaultRecvBufferSize = 32768;
// Chunk size of a stream send (the connection's SendBufferSize).
inline constexpr int32_t IdDefaultSendBufferSize = 32768;

// ReadTimeout: 0 keeps every wait without limit.
inline constexpr int32_t IdDefaultReadTimeout = 0;
// MaxLineLength: 0 lets a line grow without limit.
inline constexpr int32_t IdDefaultMaxLineLength = 0;

// Length of one slice of a sliced readability wait, for a new anti-freeze.
inline constexpr int32_t IdDefaultIdleTimeOut = 250;

// An input queue that drains completely keeps its memory up to this size, so
// a request/answer exchange does not allocate a fresh area for every receive;
// a queue that grew larger (a long line, a burst) gives the memory back.
inline constexpr int64_t IdQueueKeptCapacity = 256 * 1024;

// A known-length body read receives straight into a memory stream's storage
// once the queue is empty and at least this many bytes are still to come;
// below it the plain path through a scratch buffer costs no more.
inline constexpr int32_t IdDirectReceiveMinimum = 4096;

// TransferTimeout: 0 lets a whole exchange take as long as its waits allow.
inline constexpr int32_t IdDefaultTransferTimeout = 0;

// ConnectTimeout: 0 lets the connect take as long as the system's connect does.
inline constexpr int32_t IdDefaultConnectTimeout = 0;

// Longest SOCKS 5 user name, password or host name, and longest SOCKS 4A host
// name: each SOCKS 5 value travels behind a one-byte length (4A has none, but
// proxies keep the same bound). The SOCKS 4 user ID is cut to this length.
inline constexpr int32_t IdSocksMaxFieldLength = 255;

// Longest line ReadLine hands out, terminator included, whatever MaxLineLength
// says: the byte counts of the reads that take it from the queue are 32-bit.
inline constexpr int64_t IdMaxLineBytes = INT32_MAX;
// Longest single send of WriteText: longer texts go out in pieces of this size,
// each a whole WriteBlock.
inline constexpr int32_t IdMaxWriteBlock = 1 << 30;
// Where a send cannot say that more follows, the pieces of one message (the
// lines of a request head) are held back up to this many bytes and leave in
// one send.
inline constexpr int32_t IdMaxHeldSendBytes = 64 * 1024;

// A numbered reply (ReadReply) holds at most this many lines and this many
// bytes in all; a server that keeps continuing past them is refused.
inline constexpr int32_t IdMaxReplyLines = 1000;
inline constexpr int32_t IdMaxReplyBytes = 1024 * 1024;
