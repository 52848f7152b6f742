// Every bound of the HTTP client, with its default. Tests, tools and
// benchmarks refer to these names rather than to the numbers.
#pragma once

#include <cstdint>

// MaxHeaderSize: the bytes one answer's header block may take, its status line,
// its header lines and their line ends included (each line end counted as two
// bytes). Interim 1xx answers count towards the block of the answer they come
// before, so a server cannot keep the client reading interim answers forever.
// A CONNECT answer and a chunked body's trailer each get a budget of this size.
inline constexpr int32_t IdDefaultMaxHeaderSize = 300 * 1024;

// Longest chunk-size line, extensions included.
inline constexpr int32_t IdMaxChunkSizeLineLength = 4096;
// Hexadecimal digits of a chunk size after its leading zeros: 15 digits keep
// every size below 2^60, so the sum of a body's chunks cannot overflow either.
inline constexpr int32_t IdMaxChunkSizeDigits = 15;

// RedirectMaximum: a redirect is followed while the nesting depth is below it,
// so the default follows at most 14 redirects in a row.
inline constexpr int32_t IdDefaultRedirectMaximum = 15;

// Ports taken when a URL names none.
inline constexpr int32_t IdPortHTTP = 80;
inline constexpr int32_t IdPortHTTPS = 443;
// Ports a URL may name: a port text outside 1 to IdMaxPortNumber, or one that
// is not all decimal digits, makes the URL invalid.
inline constexpr int32_t IdMinPortNumber = 1;
inline constexpr int32_t IdMaxPortNumber = 65535;

// Milliseconds of the look for a server's close at the start and at the end of
// an exchange on a kept connection. It only has to catch a close that has
// already arrived, so it does not wait at all: a 1 ms wait would cost a whole
// millisecond on every exchange that ends with the connection kept.
inline constexpr int32_t IdPeerClosedLookMs = 0;

// Most bytes a stated length (a Content-Length or a chunk size) may make the
// target stream reserve ahead of the bytes that have really arrived. A body
// read by length is handed to the connection in pieces of this size, so a
// server that announces 8 EiB and sends ten bytes costs this much at most,
// and the stream grows geometrically as the data comes.
inline constexpr int32_t IdMaxBodyReserveAhead = 1024 * 1024;

// Most bytes of a server's malformed line quoted in an error message.
inline constexpr int32_t IdMaxQuotedLineLength = 40;

// Bytes of all WWW-Authenticate (or Proxy-Authenticate) values of one answer
// taken together: a login challenge is a few hundred bytes, and a longer one
// is refused rather than parsed.
inline constexpr int32_t IdMaxAuthChallengeLength = 8192;
// Digest nonce uses counted on one nonce before it is dropped and the next
// request goes without an answer (nc is eight hex digits).
inline constexpr uint32_t IdMaxDigestNonceCount = 0xFFFFFFFFu;

// A multipart body read part by part (an MJPEG stream): the longest boundary
// a Content-Type may name (RFC 2046 allows 70; cameras use more), the bytes of
// one part's header block, the bytes before the first boundary and the line
// that follows a boundary, and the default for the largest part body.
inline constexpr int32_t IdMaxMultipartBoundaryLength = 200;
inline constexpr int32_t IdMaxPartHeaderSize = 16 * 1024;
inline constexpr int32_t IdMaxMultipartPreambleSize = 64 * 1024;
inline constexpr int32_t IdMaxBoundaryLineLength = 1024;
inline constexpr int64_t IdDefaultMaxPartSize = int64_t{32} << 20;
// Bytes one receive step asks for while a multipart reader reads: a stream of
// frames arrives faster than single answers, and fewer, larger receives cost
// fewer system calls.
inline constexpr int32_t IdMultipartReadSize = 64 * 1024;
