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
  if (FLastWholeMs < 0)
    FLastWholeMs = SteadyMs();
  return true;
}

void TMjpegStream::Close() {
  FReader.reset();
  try {
    FHTTP.CloseConnection();
  } catch (...) {
  }
}

void TMjpegStream::Stalled() {
  Close();
  FLastWholeMs = SteadyMs();
  const int32_t Ms = StallMs();
  const std::string Limit = Ms % 1000 == 0 ? IntToStr(Ms / 1000) + " s" : IntToStr(Ms) + " ms";
  std::string Message = Format(RSMjpegStalled, {Limit});
  if (!FLastBad.empty())
    Message += " The last frame: " + FLastBad;
  FLastBad.clear();
  throw EMjpegStalled(Message);
}

bool TMjpegStream::Whole(TIdMultipartPart& Part, std::string& Frame) {
  try {
    CheckPicture(200, Part.ContentType, Part.Body);
  } catch (const ENotAPicture& E) {
    FLastBad = E.Message;
    return false;
  }
  FLastBad.clear();
  Frame = std::move(Part.Body);
  return true;
}

TMjpegStream::TOutcome TMjpegStream::NextFrame(std::string& Frame, int32_t WaitMs,
                                               bool JustOpened) {
  try {
    TIdMultipartPart Part;
    TIdMultipartReader::TResult Result = TIdMultipartReader::mrTimedOut;
    // Whatever is here already came before this second began.
    while (!JustOpened && (Result = FReader->ReadPart(Part, 0)) == TIdMultipartReader::mrPart) {
      ++FDropped;
      if (Whole(Part, Frame))
        FLastWholeMs = SteadyMs();
    }
    const int64_t Until = SteadyMs() + std::max(0, WaitMs);
    while (Result != TIdMultipartReader::mrEnded) {
      const int64_t Now = SteadyMs();
      if (Now - FLastWholeMs >= StallMs())
        Stalled();
      const int64_t Wait = std::min(Until, FLastWholeMs + StallMs()) - Now;
      if (Wait <= 0 && Now >= Until)
        return soNone;
      Result = FReader->ReadPart(Part, static_cast<int32_t>(std::max<int64_t>(0, Wait)));
      if (Result == TIdMultipartReader::mrPart && Whole(Part, Frame)) {
        FLastWholeMs = SteadyMs();
        return soFrame;
      }
      if (Result == TIdMultipartReader::mrPart)
        ++FDropped;
    }
  } catch (...) {
    Close();
    throw;
  }
  Close();
  if (SteadyMs() - FLastWholeMs >= StallMs())
    Stalled();
  return soEnded;
}
