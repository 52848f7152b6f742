// A camera that answers its snapshot URL with an MJPEG stream
// (multipart/x-mixed-replace): the stream is kept open, and each second's
// cycle stores one whole frame that arrived within that second; the frames in
// between are dropped. A stream that ends is opened again by the next cycle;
// one that gives no whole frame for the snapshot deadline is a failure, and
// it is closed and opened again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/IdHTTP.h"
#include "http/IdMultipartReader.h"

inline constexpr const char* RSMjpegStalled =
    "No whole picture in the MJPEG stream for %s; the stream is opened again.";
inline constexpr const char* RSMjpegNoBoundary =
    "The camera's MJPEG stream names no usable boundary: \"%s\"";

// A stream that gave no whole frame in time; counted as a time-out.
class EMjpegStalled : public EIdReadTimeout {
public:
  using EIdReadTimeout::EIdReadTimeout;
};

class TMjpegStream {
public:
  // Reads through HTTP's connection. The longest time without a whole frame
  // is the client's TransferTimeout, the deadline of a single snapshot.
  explicit TMjpegStream(TIdHTTP& HTTP);

  // For the client's OnTakeBody: true (and the stream is open) when the
  // answer just read is multipart/x-mixed-replace. Another answer ends the
  // stream's time, so a camera that stops streaming is a plain camera again.
  bool Take();
  bool IsOpen() const { return FReader != nullptr; }
  // The URL the open stream was asked for: when the snapshot URL changes (an
  // ONVIF device names a new one), the old stream is closed.
  std::string URL;
  // Closes the stream and the connection it came on.
  void Close();

  enum TOutcome : uint8_t { soFrame, soNone, soEnded };
  // Drops the frames that arrived before this call (unless the stream has
  // just been opened: all it holds then came now), then waits up to WaitMs
  // for the next whole frame. soFrame: Frame holds it. soNone: none came in
  // time. soEnded: the stream ended (it is closed). Raises EMjpegStalled (the
  // stream closed) when no whole frame came within the deadline, and the reader's
  // errors (the stream closed too).
  TOutcome NextFrame(std::string& Frame, int32_t WaitMs, bool JustOpened);

  // Frames read and dropped so far (not stored: another was, or will be,
  // for their second).
  int64_t Dropped() const { return FDropped; }

private:
  // True when a part is a whole picture; else its fault is kept for the
  // stall's message.
  bool Whole(const TIdMultipartPart& Part, std::string_view Body);
  [[noreturn]] void Stalled();

  int32_t StallMs() const;

  TIdHTTP& FHTTP;
  std::unique_ptr<TIdMultipartReader> FReader;
  // Steady milliseconds of the last whole frame (or of the first opening);
  // -1 outside a stream's time.
  int64_t FLastWholeMs = -1;
  std::string FLastBad;
  int64_t FDropped = 0;
};
