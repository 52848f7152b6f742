// Bounds of the secure channel, with their defaults.
#pragma once

#include <cstdint>

// One socket read of the Windows channel asks for up to this many bytes, so a
// stream of full records costs one receive per few records instead of two per
// record.
inline constexpr int32_t IdTLSReadAheadBytes = 64 * 1024;
// The OpenSSL channel's area for socket reads: it starts at the first size
// and doubles while reads fill it, up to the largest; a stream then costs one
// receive per 16 records.
inline constexpr int32_t IdTLSReadAreaFirstBytes = 32 * 1024;
inline constexpr int32_t IdTLSReadAreaMaxBytes = 256 * 1024;
// The most a TLS record takes on the wire: header, the largest plaintext and
// the most any protection adds.
inline constexpr int32_t IdTLSMaxRecordBytes = 5 + 16384 + 2048;
// While the rest of a body of known length is read, a wait for the socket
// ends only once this many of the bytes sure to come are there (at most the
// largest, and not at all below the smallest): one wake-up per batch of
// records instead of one per segment.
inline constexpr int32_t IdTLSWaitMarkMinimum = 32 * 1024;
inline constexpr int32_t IdTLSWaitMarkMaximum = 128 * 1024;
// Bytes held back while the connection says more follows, at most: one
// record's worth, so a request head leaves as one record.
inline constexpr int32_t IdTLSMaxHeldBytes = 16 * 1024;
// A pin is the Base64 text of a SHA-256 digest: 32 bytes, 44 characters.
inline constexpr int32_t IdTLSPinDigestBytes = 32;
inline constexpr int32_t IdTLSPinTextLength = 44;
