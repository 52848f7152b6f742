// Every fixed number of the camera simulator, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CamsimLimits {

constexpr int FrameWidth = 704; // 4CIF
constexpr int FrameHeight = 576;
constexpr int JpegQuality = 80;

constexpr const char* ImagePath = "/axis-cgi/jpg/image.cgi";
constexpr const char* ControlPath = "/control/fault";
// The MJPEG stream of --mjpeg, and the boundary between its frames.
constexpr const char* MjpegPath = "/mjpg/video.mjpg";
constexpr const char* MjpegBoundary = "camsimframe";
constexpr int MaxMjpegFps = 100;

// A request head longer than this is refused with 431 and the connection closed.
constexpr size_t MaxRequestHead = 64 * 1024;
// A request body (none is expected) longer than this is refused with 413.
constexpr size_t MaxRequestBody = 1024 * 1024;
// A kept connection with no new request for this long is closed.
constexpr int IdleTimeoutMs = 30'000;
// Pieces of a chunked answer.
constexpr size_t ChunkSize = 4096;
constexpr int ListenBacklog = 128;
// Requests one Digest nonce serves before the camera calls it stale
// (--nonce-uses changes it).
constexpr int64_t DigestNonceUses = 1000;
// Nonces the camera remembers; the oldest goes first.
constexpr size_t MaxDigestNonces = 64;

// The ONVIF services (--onvif).
constexpr const char* OnvifDevicePath = "/onvif/device_service";
constexpr const char* OnvifMediaPath = "/onvif/media_service";
constexpr const char* OnvifMedia2Path = "/onvif/media2_service";
// How far a UsernameToken's Created may be from the device's clock, either
// way; real devices allow from a few seconds to some minutes.
constexpr int64_t OnvifCreatedToleranceSecs = 60;

} // namespace CamsimLimits
