/*
 * Opens a multipart answer on the client's connection and hands out at most one whole picture per
 * NextFrame call. Take must have returned true first, since it builds the reader that NextFrame
 * uses. Opening, reading and stalling share FLastWholeMs, the steady time of the last whole
 * picture, which outlives a closed stream so that reopening does not extend the deadline. Failures
 * leave NextFrame with reader and connection closed.
 */
#include "recorder/MjpegStream.h"

#include <algorithm>
#include <chrono>

#include "recorder/PictureCheck.h"
#include "recorder/RecorderLimits.h"

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string MediaType(const std::string& ContentType) {
  std::string Type = ContentType.substr(0, ContentType.find(';'));
  // For a text of blanks only the search gives npos; min turns that into erasing everything, and
  // the next line then works on an empty string.
  Type.erase(0, std::min(Type.size(), Type.find_first_not_of(" \t")));
  Type.erase(Type.find_last_not_of(" \t") + 1);
  for (char& C : Type)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return Type;
}

} // namespace

TMjpegStream::TMjpegStream(TIdHTTP& HTTP) : FHTTP(HTTP) {}

int32_t TMjpegStream::StallMs() const {
  return FHTTP.TransferTimeout > 0 ? FHTTP.TransferTimeout : RecorderLimits::SnapshotTimeoutMs;
}

bool TMjpegStream::Take() {
  // The Content-Type decides: a stream labelled otherwise is not guessed at.
  const std::string& ContentType = FHTTP.ResponseInfo->ContentType;
  if (MediaType(ContentType) != "multipart/x-mixed-replace") {
    FLastWholeMs = -1;
    return false;
  }
  std::string Boundary;
  if (!TIdMultipartReader::BoundaryOf(ContentType, Boundary))
    throw EIdMultipartInvalid(Format(RSMjpegNoBoundary, {ContentType.substr(0, 80)}));
  int64_t Length = 0;
  const TIdBodyFraming Framing = TIdMultipartReader::FramingOf(FHTTP, Length);
  FReader = std::make_unique<TIdMultipartReader>(FHTTP, Boundary, Framing, Length);
  FReader->MaxPartSize = RecorderLimits::MaxSnapshotBytes;
  // Only the first opening starts the clock. A camera that keeps ending its stream without a whole
  // picture thus still reaches the deadline.
  if (FLastWholeMs < 0)
    FLastWholeMs = SteadyMs();
  return true;
}

void TMjpegStream::Close() {
  FReader.reset();
  // Close runs while another error is being reported, so an exception from here would replace the
  // one that matters.
  try {
    FHTTP.CloseConnection();
  } catch (...) {
  }
}

void TMjpegStream::Stalled() {
  Close();
  // The next opening gets a full deadline; with the old time kept, it would stall at once.
  FLastWholeMs = SteadyMs();
  const int32_t Ms = StallMs();
  // 10000 is shown as "10 s", 1500 as "1500 ms".
  const std::string Limit = Ms % 1000 == 0 ? IntToStr(Ms / 1000) + " s" : IntToStr(Ms) + " ms";
  std::string Message = Format(RSMjpegStalled, {Limit});
  if (!FLastBad.empty())
    Message += " The last frame: " + FLastBad;
  FLastBad.clear();
  throw EMjpegStalled(Message);
}

bool TMjpegStream::Whole(const TIdMultipartPart& Part, std::string_view Body) {
  try {
    CheckPicture(200, Part.ContentType, Body);
  } catch (const ENotAPicture& E) {
    FLastBad = E.Message;
    return false;
  }
  FLastBad.clear();
  return true;
}

TMjpegStream::TOutcome TMjpegStream::NextFrame(std::string& Frame, int32_t WaitMs,
                                               bool JustOpened) {
  try {
    // Frames are looked at where they lie in the connection's input, and
    // only the one that is kept is copied out.
    bool Kept = false;
    const TIdMultipartReader::TBodyView Keep = [&](const TIdMultipartPart& Part,
                                                   std::string_view Body) {
      if (Whole(Part, Body)) {
        Frame.assign(Body);
        Kept = true;
      }
    };
    // A dropped frame that is whole still shows the stream is alive.
    const TIdMultipartReader::TBodyView Drop = [&](const TIdMultipartPart& Part,
                                                   std::string_view Body) {
      if (Whole(Part, Body))
        FLastWholeMs = SteadyMs();
    };
    TIdMultipartPart Part;
    // With JustOpened the draining loop never assigns this, and the waiting loop below must still
    // be entered.
    TIdMultipartReader::TResult Result = TIdMultipartReader::mrTimedOut;
    // Whatever is whole here already came before this second began; a frame
    // still coming may be this second's, and stays.
    while (!JustOpened && (Result = FReader->SkipPart(Part, 0, Drop)) == TIdMultipartReader::mrPart)
      ++FDropped;
    const int64_t Until = SteadyMs() + std::max(0, WaitMs);
    // One look at what has come is taken however late the second is.
    bool Looked = false;
    while (Result != TIdMultipartReader::mrEnded) {
      const int64_t Now = SteadyMs();
      if (Now - FLastWholeMs >= StallMs())
        Stalled();
      if (Looked && Now >= Until)
        return soNone;
      Looked = true;
      // Sleeps to the nearer limit: with 800 ms to wait and 500 ms left before the stall, it waits
      // 500 and the next pass raises.
      const int64_t Wait = std::min(Until, FLastWholeMs + StallMs()) - Now;
      Result = FReader->SkipPart(Part, static_cast<int32_t>(std::max<int64_t>(0, Wait)), Keep);
      if (Kept) {
        FLastWholeMs = SteadyMs();
        return soFrame;
      }
      // A part that came but was not kept failed the picture check.
      if (Result == TIdMultipartReader::mrPart)
        ++FDropped;
    }
  } catch (...) {
    Close();
    throw;
  }
  Close();
  // An ended stream is normally just reopened, but not once the deadline has passed without a
  // whole picture.
  if (SteadyMs() - FLastWholeMs >= StallMs())
    Stalled();
  return soEnded;
}
