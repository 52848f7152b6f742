// TIdMultipartReader: a multipart body read from a connection part by part,
// as the parts arrive; the body of a stream that does not end (a camera's
// MJPEG stream, multipart/x-mixed-replace) cannot be read whole first.
//
// The body's transfer coding is undone on the way (chunked, by length, until
// the close). A part ends where its Content-Length says, or, without one, at
// the next boundary. The boundary may be quoted in the Content-Type; one that
// already starts with "--" (boundary=--frame, delimited by "--frame") is found
// both ways; a CR LF before a boundary is not required. Every size is bounded:
// the header block of a part, the bytes before the first boundary, the line
// after a boundary (IdLimits.h), and each part's body (MaxPartSize).
//
// A body that is not chunked is parsed where it lies, in the connection's
// input queue: a part that is skipped (a stream's frames come faster than
// they are kept) is dropped there without being copied anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/IdHTTP.h"
#include "http/IdLimits.h"

inline constexpr const char* RSMultipartPartTooLarge = "Multipart part larger than %d bytes.";
inline constexpr const char* RSMultipartHeaderTooLarge =
    "Multipart part header block larger than %d bytes.";
inline constexpr const char* RSMultipartNoBoundary = "No multipart boundary within %d bytes.";
inline constexpr const char* RSMultipartBoundaryMissing =
    "Multipart part not followed by its boundary.";
inline constexpr const char* RSMultipartLengthInvalid = "Invalid Content-Length in a part: \"%s\"";

// A multipart body that breaks its own framing or a bound.
class EIdMultipartInvalid : public EIdHTTPProtocolError {
public:
  using EIdHTTPProtocolError::EIdHTTPProtocolError;
};

class EIdMultipartPartTooLarge : public EIdMultipartInvalid {
public:
  using EIdMultipartInvalid::EIdMultipartInvalid;
};

enum class TIdBodyFraming : uint8_t { Chunked, Length, UntilClose };

struct TIdMultipartPart {
  // The part's header lines as sent, without their line ends.
  std::vector<std::string> HeaderLines;
  // The Content-Type header's value; empty when the part has none.
  std::string ContentType;
  std::string Body;
};

class TIdMultipartReader {
public:
  enum TResult : uint8_t {
    mrPart,     // a whole part was read
    mrTimedOut, // the wait ended first; what came so far is kept
    mrEnded     // the body ended (its close delimiter, its end or the close)
  };

  // The boundary of a multipart/x-mixed-replace (or other multipart/*)
  // Content-Type, its quotes removed; false for any other type, or a boundary
  // that is empty or longer than IdMaxMultipartBoundaryLength.
  static bool BoundaryOf(const std::string& AContentType, std::string& ABoundary);
  // How the body of the answer whose head AHTTP has just read is framed;
  // ALength: the stated length for TIdBodyFraming::Length.
  static TIdBodyFraming FramingOf(const TIdHTTP& AHTTP, int64_t& ALength);

  // Reads from AConnection, whose next byte is the body's first.
  TIdMultipartReader(TIdTCPConnection& AConnection, std::string ABoundary, TIdBodyFraming AFraming,
                     int64_t ALength = 0);
  // Gives the connection its receive size back; what has not been parsed
  // yet of a body that is not chunked stays queued.
  ~TIdMultipartReader();
  TIdMultipartReader(const TIdMultipartReader&) = delete;
  TIdMultipartReader& operator=(const TIdMultipartReader&) = delete;

  // Largest body of one part; past it EIdMultipartPartTooLarge.
  int64_t MaxPartSize = IdDefaultMaxPartSize;

  // Reads until a whole part is there, until ATimeoutMs have passed without
  // one (0: only the bytes that have already arrived), or until the body
  // ends. A part cut short by the end of the body is dropped.
  TResult ReadPart(TIdMultipartPart& APart, int32_t ATimeoutMs);

  // Sees a skipped part's body where it lies; the view ends with the call.
  using TBodyView = std::function<void(const TIdMultipartPart& APart, std::string_view ABody)>;
  // As ReadPart, with the same waits, bounds and results, but the part's body
  // is not copied: AOnBody (when set) sees it in place, then its bytes are
  // dropped; APart gets the headers and an empty Body. A part that is not
  // whole when the wait ends stays where it is, for the next call of either.
  TResult SkipPart(TIdMultipartPart& APart, int32_t ATimeoutMs, const TBodyView& AOnBody = {});

private:
  enum class TState : uint8_t { Preamble, BoundaryLine, Headers, Body, AfterBody, Ended };
  enum class TChunk : uint8_t { Size, Data, DataEnd, Trailer, Done };

  TResult NextPart(TIdMultipartPart& APart, int32_t ATimeoutMs, bool ASkip,
                   const TBodyView* AOnBody);
  // Receives what the connection has (waiting at most ATimeoutMs); false
  // when nothing more came.
  bool Pull(int32_t ATimeoutMs);
  // Notes the end of a body by length, and undoes the chunked coding from
  // the queue into FData.
  void Decode();
  // The decoded body bytes not yet dropped: the connection's input queue
  // itself unless the body is chunked (then FData). Any receive may move it.
  std::string_view Window() const;
  // Takes one line of ARaw from APos; false when it is not complete yet.
  static bool RawLine(std::string_view ARaw, size_t& APos, std::string& ALine, int32_t ALimit,
                      const char* AWhat);
  // One step of the part parser over the window; true when it made
  // progress. A whole part's body is copied into APart unless ASkip.
  bool Step(TIdMultipartPart& APart, bool& AHavePart, bool ASkip);
  // A boundary delimiter starting at APos: 1 (AEnd: its end), 0 none, -1 not
  // enough bytes to tell.
  int DelimiterAt(size_t APos, size_t& AEnd) const;
  // The first delimiter at or after AFrom; npos when none yet (ASearched:
  // where the next search may start).
  size_t FindDelimiter(size_t AFrom, size_t& AEnd, size_t& ASearched) const;
  // Drops the window's bytes before FPos.
  void Compact();
  // The rest of the window is the epilogue, or a part the end cut short.
  void DropWindow();

  TIdTCPConnection& FConnection;
  std::string FBoundary;
  TIdBodyFraming FFraming;
  // Body by length: its bytes not yet dropped from the queue.
  int64_t FLengthLeft;
  bool FSourceEnded = false;
  TChunk FChunk = TChunk::Size;
  int64_t FChunkLeft = 0;
  int64_t FTrailerBudget = IdDefaultMaxHeaderSize;
  // The decoded body of a chunked body.
  std::string FData;
  // Positions in the window: the parser's, and where the body of the part
  // just found lies.
  size_t FPos = 0;
  size_t FBodyStart = 0;
  size_t FBodyLength = 0;
  size_t FSearchFrom = 0;
  TState FState = TState::Preamble;
  int64_t FPartLength = -1;
  int64_t FHeaderBytes = 0;
  TIdMultipartPart FPart;
  int32_t FSavedRecvBufferSize;
};
