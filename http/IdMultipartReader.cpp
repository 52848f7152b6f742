/*
 * Parses a multipart body with a resumable state machine, so a part may arrive over many receives
 * and many calls. NextPart lets Step work through the bytes Window shows until a part is whole or
 * more bytes are needed; then Compact drops what was parsed and Pull receives more, which Decode
 * unwraps when the body is chunked. FPos, FSearchFrom and FBodyStart are offsets into that window,
 * so they hold only until Compact moves its front. FSourceEnded says that no more body bytes will
 * come, and it changes how an incomplete delimiter is judged.
 */
#include "http/IdMultipartReader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/IdGlobal.h"

namespace {

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up pass through unchanged.
std::string Lower(std::string_view S) {
  std::string Out(S);
  for (char& C : Out)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return Out;
}

// Not Trim: that one takes a std::string and gives a new one, and a view of
// it would outlive it.
std::string_view Blankless(std::string_view S) {
  const size_t First = S.find_first_not_of(" \t");
  // Text of nothing but blanks gives an empty view; without this test npos would go into substr as
  // a start.
  if (First == std::string_view::npos)
    return {};
  return S.substr(First, S.find_last_not_of(" \t") + 1 - First);
}

// A steady clock, so that setting the system time neither shortens nor stretches a wait.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A bad line of the server's, as an error message may quote it.
std::string QuotedLine(std::string_view Line) {
  std::string Out;
  // Control and non-ASCII bytes become "?", which keeps the message on one printable line.
  for (char C : Line.substr(0, IdMaxQuotedLineLength))
    Out += static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) >= 0x7F ? '?' : C;
  return Out + (Line.size() > static_cast<size_t>(IdMaxQuotedLineLength) ? "..." : "");
}

} // namespace

bool TIdMultipartReader::BoundaryOf(const std::string& AContentType, std::string& ABoundary) {
  ABoundary.clear();
  const std::string_view Text = AContentType;
  size_t Pos = Text.find(';');
  // With no ";" Pos is npos, so the whole text is taken as the type, and the parameter loop below
  // does not run.
  if (Lower(Blankless(Text.substr(0, Pos))).rfind("multipart/", 0) != 0)
    return false;
  while (Pos != std::string_view::npos && Pos < Text.size()) {
    ++Pos;
    const size_t Eq = Text.find('=', Pos);
    if (Eq == std::string_view::npos)
      break;
    const std::string Name = Lower(Blankless(Text.substr(Pos, Eq - Pos)));
    std::string Value;
    Pos = Eq + 1;
    // Blanks after "=" are passed over first, or a quote behind them would be taken as part of an
    // unquoted value.
    while (Pos < Text.size() && (Text[Pos] == ' ' || Text[Pos] == '\t'))
      ++Pos;
    if (Pos < Text.size() && Text[Pos] == '"') {
      // A quoted string: a backslash takes the next byte as it is.
      for (++Pos; Pos < Text.size() && Text[Pos] != '"'; ++Pos) {
        if (Text[Pos] == '\\' && Pos + 1 < Text.size())
          ++Pos;
        Value += Text[Pos];
      }
      // The next ";" is looked for only behind the closing quote, so boundary="a;b" gives a;b. An
      // unclosed quote runs to the end of the text and ends the loop.
      Pos = Text.find(';', Pos);
    } else {
      const size_t End = Text.find(';', Pos);
      Value =
          std::string(Blankless(Text.substr(Pos, End == std::string_view::npos ? End : End - Pos)));
      Pos = End;
    }
    // The first boundary parameter counts; later ones are not looked at.
    if (Name == "boundary") {
      ABoundary = Value;
      break;
    }
  }
  const bool Printable = std::all_of(ABoundary.begin(), ABoundary.end(), [](char C) {
    return static_cast<unsigned char>(C) >= 0x20 && static_cast<unsigned char>(C) < 0x7F;
  });
  // Emptiness needs its own test, because all_of is true for an empty string. A refused boundary
  // is cleared, so the caller does not see it.
  if (!Printable || ABoundary.empty() ||
      ABoundary.size() > static_cast<size_t>(IdMaxMultipartBoundaryLength)) {
    ABoundary.clear();
    return false;
  }
  return true;
}

TIdBodyFraming TIdMultipartReader::FramingOf(const TIdHTTP& AHTTP, int64_t& ALength) {
  // The same order the client's own body reading keeps: a final "chunked"
  // coding, another coding (until the close), a stated length, the close.
  ALength = 0;
  // Several Transfer-Encoding headers are joined with commas and count as one list, in the order
  // they came.
  std::string Codings;
  const TIdHeaderList* Extra = AHTTP.ResponseInfo->ExtraHeaders();
  for (int I = 0; I < Extra->Count(); ++I)
    if (Lower(Extra->HeaderNameAt(I)) == "transfer-encoding")
      Codings += (Codings.empty() ? "" : ",") + Extra->HeaderValueAt(I);
  if (!Blankless(Codings).empty()) {
    // Only the last coding decides: "gzip, chunked" is Chunked, "chunked, gzip" runs until the
    // close. Without a comma rfind gives npos, and npos + 1 is 0, so the whole text is the last
    // coding.
    const std::string_view Last =
        Blankless(std::string_view(Codings).substr(Codings.rfind(',') + 1));
    return Lower(Last) == "chunked" ? TIdBodyFraming::Chunked : TIdBodyFraming::UntilClose;
  }
  // Reached only when no transfer coding is named, so a Content-Length beside one is ignored.
  if (AHTTP.ResponseInfo->HasContentLength) {
    ALength = AHTTP.ResponseInfo->ContentLength;
    return TIdBodyFraming::Length;
  }
  return TIdBodyFraming::UntilClose;
}

// Keeps a reference to AConnection, which must outlive the reader because the destructor still
// uses it. A negative ALength counts as 0.
TIdMultipartReader::TIdMultipartReader(TIdTCPConnection& AConnection, std::string ABoundary,
                                       TIdBodyFraming AFraming, int64_t ALength)
    : FConnection(AConnection), FBoundary(std::move(ABoundary)), FFraming(AFraming),
      FLengthLeft(std::max<int64_t>(0, ALength)),
      FSavedRecvBufferSize(AConnection.RecvBufferSize()) {
  FConnection.SetRecvBufferSize(std::max(FSavedRecvBufferSize, IdMultipartReadSize));
  // An empty body has ended before any receive; waiting for its bytes would only run into the
  // timeout.
  FSourceEnded = FFraming == TIdBodyFraming::Length && FLengthLeft == 0;
  // What the client read past the answer's head is already queued.
  Decode();
}

TIdMultipartReader::~TIdMultipartReader() {
  FConnection.SetRecvBufferSize(FSavedRecvBufferSize);
}

bool TIdMultipartReader::Pull(int32_t ATimeoutMs) {
  if (FSourceEnded)
    return false;
  const bool Open = FConnection.SocketHandle->HasSocket() && !FConnection.PeerClosed;
  // A receive of 0 bytes can mean a timeout or a close. Only the state of the connection tells
  // them apart, and only a close ends the body.
  if (!Open || FConnection.ReceiveFromSocket(false, ATimeoutMs, true, nullptr) == 0) {
    if (FConnection.PeerClosed || !FConnection.SocketHandle->HasSocket())
      FSourceEnded = true;
    return false;
  }
  Decode();
  return true;
}

std::string_view TIdMultipartReader::Window() const {
  if (FFraming == TIdBodyFraming::Chunked)
    return FData;
  const TIdBuffer& Queue = *FConnection.InputQueue;
  // The result is a view into the queue, so take it anew after anything that receives or consumes.
  int64_t Size = Queue.Size();
  // Bytes past the stated length are not this body's.
  if (FFraming == TIdBodyFraming::Length)
    Size = std::min(Size, FLengthLeft);
  return {Queue.Memory(), static_cast<size_t>(Size)};
}

void TIdMultipartReader::Decode() {
  if (FFraming == TIdBodyFraming::UntilClose)
    return;
  if (FFraming == TIdBodyFraming::Length) {
    // FLengthLeft and the queue are counted from the same front, because Compact lowers both
    // together. Of a 1000-byte body with 400 dropped, 600 queued bytes are the whole rest.
    if (FConnection.InputQueue->Size() >= FLengthLeft)
      FSourceEnded = true;
    return;
  }
  // The chunked coding is undone straight from the queue; an incomplete line
  // waits there for the rest, and what follows the body's end stays.
  const std::string_view Raw(FConnection.InputQueue->Memory(),
                             static_cast<size_t>(FConnection.InputSize()));
  // RawPos only counts what was decoded; the queue is consumed once, after the loop, so Raw stays
  // valid throughout.
  size_t RawPos = 0;
  for (bool Progress = true; Progress && FChunk != TChunk::Done;) {
    Progress = false;
    std::string Line;
    switch (FChunk) {
    case TChunk::Size: {
      if (!RawLine(Raw, RawPos, Line, IdMaxChunkSizeLineLength, "chunk size"))
        break;
      std::string_view Text = Blankless(Line);
      // Anything from the first ";" or blank on is cut off: "1A;x=1" leaves "1A", a chunk of 26
      // bytes.
      Text = Text.substr(0, Text.find_first_of("; \t"));
      int64_t Size = 0;
      int32_t Digits = 0;
      for (char C : Text) {
        const int Value = HexDigitValue(C);
        // Leading zeros do not count as digits: "0010" uses two and gives 16. The cap keeps Size
        // from growing without bound.
        if (Value < 0 || ((Size != 0 || Value != 0) && ++Digits > IdMaxChunkSizeDigits))
          throw EIdHTTPChunkInvalid(Format(RSHTTPChunkSizeInvalid, {QuotedLine(Line)}));
        Size = Size * 16 + Value;
      }
      if (Text.empty())
        throw EIdHTTPChunkInvalid(Format(RSHTTPChunkSizeInvalid, {QuotedLine(Line)}));
      FChunkLeft = Size;
      FChunk = Size == 0 ? TChunk::Trailer : TChunk::Data;
      Progress = true;
      break;
    }
    case TChunk::Data: {
      // A chunk may arrive in pieces; what is there is moved to FData at once and FChunkLeft
      // remembers the rest for the next call.
      const size_t Take = static_cast<size_t>(
          std::min<int64_t>(FChunkLeft, static_cast<int64_t>(Raw.size() - RawPos)));
      FData.append(Raw.data() + RawPos, Take);
      RawPos += Take;
      FChunkLeft -= static_cast<int64_t>(Take);
      if (FChunkLeft == 0) {
        FChunk = TChunk::DataEnd;
        Progress = true;
      }
      break;
    }
    case TChunk::DataEnd:
      if (!RawLine(Raw, RawPos, Line, IdMaxChunkSizeLineLength, "chunk end"))
        break;
      if (!Line.empty())
        throw EIdHTTPChunkInvalid(RSHTTPChunkEndMissing);
      FChunk = TChunk::Size;
      Progress = true;
      break;
    case TChunk::Trailer:
      if (!RawLine(Raw, RawPos, Line, IdDefaultMaxHeaderSize, "trailer"))
        break;
      // The budget spans all trailer lines together, with 2 for each line end, so many short lines
      // are bounded as well as one long one.
      FTrailerBudget -= static_cast<int64_t>(Line.size()) + 2;
      if (FTrailerBudget < 0)
        throw EIdHTTPHeaderTooLarge(Format(RSHTTPHeaderTooLarge, {IdDefaultMaxHeaderSize}));
      if (Line.empty()) {
        FChunk = TChunk::Done;
        FSourceEnded = true;
      }
      Progress = true;
      break;
    case TChunk::Done: break;
    }
  }
  FConnection.ConsumeInput(static_cast<int32_t>(RawPos));
}

bool TIdMultipartReader::RawLine(std::string_view ARaw, size_t& APos, std::string& ALine,
                                 int32_t ALimit, const char* AWhat) {
  // APos moves only when a whole line was found, so an incomplete one is read again from its start
  // after the next receive. ALimit bounds how much may wait without an LF.
  const size_t Lf = ARaw.find('\n', APos);
  if (Lf == std::string_view::npos) {
    if (ARaw.size() - APos > static_cast<size_t>(ALimit))
      throw EIdHTTPChunkInvalid(std::string("Chunked body: ") + AWhat + " line too long.");
    return false;
  }
  ALine = ARaw.substr(APos, Lf - APos);
  if (!ALine.empty() && ALine.back() == '\r')
    ALine.pop_back();
  APos = Lf + 1;
  return true;
}

int TIdMultipartReader::DelimiterAt(size_t APos, size_t& AEnd) const {
  // "--" and the boundary; a boundary that starts with "--" itself is also
  // taken as the whole delimiter.
  const std::string_view Data = Window();
  const std::string Standard = "--" + FBoundary;
  const bool Dashed = FBoundary.rfind("--", 0) == 0;
  // The longer form is tried first. For the boundary "--frame" that is "----frame", then "--frame"
  // itself.
  for (const std::string* Delimiter : {&Standard, Dashed ? &FBoundary : nullptr}) {
    if (Delimiter == nullptr)
      continue;
    const size_t Have = Data.size() - APos;
    // Only the bytes already there are compared: "--fr" at the window's end agrees with "--frame"
    // and gives -1. A full delimiter with nothing behind it also gives -1, unless the source has
    // ended; then it counts.
    const size_t Compare = std::min(Have, Delimiter->size());
    if (Data.compare(APos, Compare, *Delimiter, 0, Compare) != 0)
      continue;
    // The delimiter is the boundary only when the line goes on with a line
    // end, blanks or the "--" of the close delimiter ("--frame" is not
    // "--frames").
    if (Have <= Delimiter->size())
      return FSourceEnded && Have == Delimiter->size() ? (AEnd = APos + Have, 1) : -1;
    const char Next = Data[APos + Delimiter->size()];
    if (Next == '\r' || Next == '\n' || Next == ' ' || Next == '\t' || Next == '-') {
      AEnd = APos + Delimiter->size();
      return 1;
    }
  }
  return 0;
}

// ASearched is written only when npos is returned. Callers pass FSearchFrom for both AFrom and
// ASearched, so a growing body is not searched from its start again: with 1000 bytes and a 7-byte
// needle the next search starts at 991.
size_t TIdMultipartReader::FindDelimiter(size_t AFrom, size_t& AEnd, size_t& ASearched) const {
  // The shorter of the two forms is looked for; it is inside the longer one.
  const std::string_view Data = Window();
  const bool Dashed = FBoundary.rfind("--", 0) == 0;
  const std::string Needle = Dashed ? FBoundary : "--" + FBoundary;
  for (size_t Pos = Data.find(Needle, AFrom); Pos != std::string_view::npos;
       Pos = Data.find(Needle, Pos + 1)) {
    size_t Start = Pos;
    // With the boundary "--frame" and "----frame" in the data, the needle matches two bytes late.
    // Stepping back keeps those dashes out of the body; the test against FPos keeps the step from
    // reaching into parsed bytes.
    if (Dashed && Pos >= FPos + 2 && Data.compare(Pos - 2, 2, "--") == 0)
      Start = Pos - 2;
    const int Found = DelimiterAt(Start, AEnd);
    if (Found == 1)
      return Start;
    // The delimiter may be completed by the next receive, so the search must resume at its first
    // byte and not behind it.
    if (Found == -1) {
      ASearched = Start;
      return std::string::npos;
    }
  }
  // A delimiter may begin in the last bytes, two dashes before the needle.
  ASearched = std::max(AFrom, Data.size() > Needle.size() + 2 ? Data.size() - Needle.size() - 2
                                                              : size_t{0});
  return std::string::npos;
}

// True means only that the state or position moved on; AHavePart tells whether a part is finished.
// False means that more bytes are needed or the body has ended.
bool TIdMultipartReader::Step(TIdMultipartPart& APart, bool& AHavePart, bool ASkip) {
  const std::string_view Data = Window();
  switch (FState) {
  case TState::Preamble: {
    size_t End = 0;
    const size_t Start = FindDelimiter(FSearchFrom, End, FSearchFrom);
    if (Start == std::string::npos) {
      // FPos has not moved yet in this state, so this is the whole text before the first boundary.
      if (Data.size() - FPos > static_cast<size_t>(IdMaxMultipartPreambleSize))
        throw EIdMultipartInvalid(Format(RSMultipartNoBoundary, {IdMaxMultipartPreambleSize}));
      return false;
    }
    FPos = End;
    FState = TState::BoundaryLine;
    return true;
  }
  case TState::BoundaryLine: {
    // Tested before the line end is looked for, so a close delimiter needs none. A lone "-" falls
    // through and waits for its second byte.
    if (Data.size() - FPos >= 2 && Data.compare(FPos, 2, "--") == 0) {
      FState = TState::Ended;
      return true;
    }
    const size_t Lf = Data.find('\n', FPos);
    if (Lf == std::string::npos) {
      if (Data.size() - FPos > static_cast<size_t>(IdMaxBoundaryLineLength))
        throw EIdMultipartInvalid(RSMultipartBoundaryMissing);
      return false;
    }
    FPos = Lf + 1;
    FState = TState::Headers;
    // Cleared for each part; a length left from the previous one would cut this body in the wrong
    // place.
    FPart = TIdMultipartPart{};
    FPartLength = -1;
    FHeaderBytes = 0;
    return true;
  }
  case TState::Headers: {
    const size_t Lf = Data.find('\n', FPos);
    if (Lf == std::string::npos) {
      // The unfinished line counts too, or a header without an LF could grow without limit.
      if (FHeaderBytes + static_cast<int64_t>(Data.size() - FPos) > IdMaxPartHeaderSize)
        throw EIdMultipartInvalid(Format(RSMultipartHeaderTooLarge, {IdMaxPartHeaderSize}));
      return false;
    }
    std::string Line(Data.substr(FPos, Lf - FPos));
    FHeaderBytes += static_cast<int64_t>(Line.size()) + 1;
    if (FHeaderBytes > IdMaxPartHeaderSize)
      throw EIdMultipartInvalid(Format(RSMultipartHeaderTooLarge, {IdMaxPartHeaderSize}));
    FPos = Lf + 1;
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    if (Line.empty()) {
      FState = TState::Body;
      // A search position left from an earlier body could lie before this one, and a delimiter
      // found there would give a wrong length.
      FSearchFrom = FPos;
      return true;
    }
    const size_t Colon = Line.find(':');
    if (Colon != std::string::npos) {
      const std::string Name = Lower(Blankless(std::string_view(Line).substr(0, Colon)));
      const std::string Value(Blankless(std::string_view(Line).substr(Colon + 1)));
      if (Name == "content-type") {
        FPart.ContentType = Value;
      } else if (Name == "content-length") {
        // Eighteen digits always fit in an int64_t, so stoll cannot overflow.
        if (Value.empty() || Value.size() > 18 ||
            Value.find_first_not_of("0123456789") != std::string::npos)
          throw EIdMultipartInvalid(Format(RSMultipartLengthInvalid, {QuotedLine(Value)}));
        FPartLength = std::stoll(Value);
        if (FPartLength > MaxPartSize)
          throw EIdMultipartPartTooLarge(
              Format(RSMultipartPartTooLarge, {static_cast<long long>(MaxPartSize)}));
      }
    }
    // Kept even without a colon or with a name not used here.
    FPart.HeaderLines.push_back(std::move(Line));
    return true;
  }
  case TState::Body: {
    FBodyStart = FPos;
    if (FPartLength >= 0) {
      if (Data.size() - FPos < static_cast<size_t>(FPartLength))
        return false;
      FBodyLength = static_cast<size_t>(FPartLength);
      FPos += FBodyLength;
      FState = TState::AfterBody;
    } else {
      size_t End = 0;
      const size_t Start = FindDelimiter(FSearchFrom, End, FSearchFrom);
      if (Start == std::string::npos) {
        // The allowance above MaxPartSize is for a line end and a delimiter that may already
        // stand, still incomplete, behind a body of the full size.
        if (static_cast<int64_t>(Data.size() - FPos) >
            MaxPartSize + static_cast<int64_t>(FBoundary.size()) + 6)
          throw EIdMultipartPartTooLarge(
              Format(RSMultipartPartTooLarge, {static_cast<long long>(MaxPartSize)}));
        return false;
      }
      // The line end before the delimiter belongs to it, not to the part.
      size_t BodyEnd = Start;
      // The comparisons with FPos protect an empty body: with the delimiter right at FPos, the
      // line end before it belongs to the headers.
      if (BodyEnd > FPos && Data[BodyEnd - 1] == '\n')
        --BodyEnd;
      if (BodyEnd > FPos && Data[BodyEnd - 1] == '\r')
        --BodyEnd;
      // The exact check; the one above lets a few bytes more pass and is not reached when the
      // delimiter came with the same receive.
      if (static_cast<int64_t>(BodyEnd - FPos) > MaxPartSize)
        throw EIdMultipartPartTooLarge(
            Format(RSMultipartPartTooLarge, {static_cast<long long>(MaxPartSize)}));
      FBodyLength = BodyEnd - FPos;
      FPos = End;
      FState = TState::BoundaryLine;
    }
    if (!ASkip)
      FPart.Body.assign(Data.substr(FBodyStart, FBodyLength));
    // APart is written only here, so a call that times out leaves the caller's part as it was.
    APart = std::move(FPart);
    FPart = TIdMultipartPart{};
    AHavePart = true;
    return true;
  }
  case TState::AfterBody: {
    while (FPos < Data.size() && (Data[FPos] == '\r' || Data[FPos] == '\n'))
      ++FPos;
    if (FPos == Data.size())
      return false;
    size_t End = 0;
    const int Found = DelimiterAt(FPos, End);
    // The part before was already handed out, so this error comes from the call after it.
    if (Found == 0)
      throw EIdMultipartInvalid(RSMultipartBoundaryMissing);
    if (Found < 0)
      return false;
    FPos = End;
    FState = TState::BoundaryLine;
    return true;
  }
  case TState::Ended: return false;
  }
  return false;
}

void TIdMultipartReader::Compact() {
  if (FFraming == TIdBodyFraming::Chunked) {
    // Consumed bytes go once they are the bigger half: each byte moves a few
    // times at most.
    if (FPos > 64 * 1024 && FPos > FData.size() / 2) {
      FData.erase(0, FPos);
      // Taken down by what was dropped, but not below 0, since size_t would wrap round: dropping
      // 70000 turns 70200 into 200 and 69000 into 0.
      FSearchFrom -= std::min(FSearchFrom, FPos);
      FPos = 0;
    }
    return;
  }
  // The queue drops its front without moving what follows.
  const size_t Dropped = FPos;
  while (FPos > 0) {
    const auto Count = static_cast<int32_t>(std::min<size_t>(FPos, INT32_MAX));
    FConnection.ConsumeInput(Count);
    FPos -= static_cast<size_t>(Count);
  }
  if (FFraming == TIdBodyFraming::Length)
    FLengthLeft -= static_cast<int64_t>(Dropped);
  FSearchFrom -= std::min(FSearchFrom, Dropped);
}

void TIdMultipartReader::DropWindow() {
  // For a body by length the window stops at the stated length, so bytes behind it stay queued.
  FPos = Window().size();
  Compact();
}

TIdMultipartReader::TResult TIdMultipartReader::ReadPart(TIdMultipartPart& APart,
                                                         int32_t ATimeoutMs) {
  return NextPart(APart, ATimeoutMs, false, nullptr);
}

TIdMultipartReader::TResult TIdMultipartReader::SkipPart(TIdMultipartPart& APart,
                                                         int32_t ATimeoutMs,
                                                         const TBodyView& AOnBody) {
  return NextPart(APart, ATimeoutMs, true, AOnBody ? &AOnBody : nullptr);
}

TIdMultipartReader::TResult TIdMultipartReader::NextPart(TIdMultipartPart& APart,
                                                         int32_t ATimeoutMs, bool ASkip,
                                                         const TBodyView* AOnBody) {
  const int64_t Deadline = SteadyMs() + std::max(0, ATimeoutMs);
  for (;;) {
    bool HavePart = false;
    while (Step(APart, HavePart, ASkip)) {
      if (HavePart) {
        // The view must be used before Compact, which drops these bytes. FPos is already past the
        // part, so when the callback throws, the part is still dropped and the next call goes on
        // behind it.
        if (AOnBody != nullptr) {
          try {
            (*AOnBody)(APart, Window().substr(FBodyStart, FBodyLength));
          } catch (...) {
            Compact();
            throw;
          }
        }
        Compact();
        return mrPart;
      }
    }
    // Looked at only once Step can do no more, so whole parts already received are handed out
    // before the end is reported.
    if (FState == TState::Ended || FSourceEnded) {
      FState = TState::Ended;
      DropWindow();
      return mrEnded;
    }
    Compact();
    // Pull may return early with nothing, so the rest of the wait is worked out again each time.
    // When Pull finds the close, the loop runs once more, because a delimiter at the very end is
    // accepted only then.
    const int64_t Left = Deadline - SteadyMs();
    if (!Pull(static_cast<int32_t>(std::max<int64_t>(0, Left))) && !FSourceEnded &&
        SteadyMs() >= Deadline)
      return mrTimedOut;
  }
}
