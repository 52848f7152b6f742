#include "http/IdCoder3To4.h"

#include <algorithm>
#include <cstring>

#include "http/IdGlobal.h"

namespace {

std::string_view TrimRightView(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ')
    S.remove_suffix(1);
  return S;
}

// Whether S begins with Prefix, ignoring ASCII case.
bool StartsWithText(std::string_view S, std::string_view Prefix) {
  if (S.size() < Prefix.size())
    return false;
  for (size_t i = 0; i < Prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(S[i]), b = static_cast<unsigned char>(Prefix[i]);
    if ((a >= 'a' && a <= 'z' ? a - 32 : a) != (b >= 'a' && b <= 'z' ? b - 32 : b))
      return false;
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------- TId3To4Coder

TId3To4Coder::TId3To4Coder(TComponent* AOwner) : TIdASCIICoder(AOwner, 64) {}

void TId3To4Coder::AppendGroup(std::string& AOut, uint8_t AByte1, uint8_t AByte2,
                               uint8_t AByte3) const {
  const std::string& a = Alphabet();
  AOut += a[AByte1 >> 2];
  AOut += a[((AByte1 << 4) | (AByte2 >> 4)) & 0x3F];
  AOut += a[((AByte2 << 2) | (AByte3 >> 6)) & 0x3F];
  AOut += a[AByte3 & 0x3F];
}

std::string TId3To4Coder::EncodeGroup(uint8_t AByte1, uint8_t AByte2, uint8_t AByte3) const {
  std::string out;
  AppendGroup(out, AByte1, AByte2, AByte3);
  return out;
}

std::string TId3To4Coder::DecodeGroup(char AChar1, char AChar2, char AChar3, char AChar4) const {
  const char chars[4] = {AChar1, AChar2, AChar3, AChar4};
  std::string out;
  AppendDecoded(out, chars, 4, 3);
  return out;
}

void TId3To4Coder::AppendDecoded(std::string& AOut, const char* AChars, size_t ALength,
                                 size_t ACount) const {
  uint32_t v = 0;
  for (size_t j = 0; j < 4; ++j)
    v = (v << 6) | static_cast<uint32_t>(j < ALength ? TableIndexOf(AChars[j]) : 0);
  const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  AOut.append(bytes, std::min<size_t>(ACount, 3));
}

void TId3To4Coder::AppendEncoded(std::string& AOut, const char* AData, size_t ACount) const {
  AOut.reserve(AOut.size() + (ACount + 2) / 3 * 4);
  const auto* d = reinterpret_cast<const uint8_t*>(AData);
  size_t i = 0;
  for (; i + 3 <= ACount; i += 3)
    AppendGroup(AOut, d[i], d[i + 1], d[i + 2]);
  if (ACount - i == 1)
    AppendGroup(AOut, d[i], 0, 0);
  else if (ACount - i == 2)
    AppendGroup(AOut, d[i], d[i + 1], 0);
}

std::string TId3To4Coder::EncodeFullLine() {
  // The buffer need not hold whole groups (4096 bytes does not): the bytes
  // over go first into the next pass, so the passes join into one encoding.
  const int32_t whole = FBufferedCount / 3 * 3;
  std::string out;
  AppendEncoded(out, FBuffer.data(), static_cast<size_t>(whole));
  KeepFrom(whole);
  return out;
}

std::string TId3To4Coder::EncodeTail() {
  std::string out;
  AppendEncoded(out, FBuffer.data(), static_cast<size_t>(FBufferedCount));
  FBufferedCount = 0;
  return out;
}

std::string TId3To4Coder::DecodeLine() {
  const int32_t whole = FBufferedCount / 4 * 4;
  std::string out;
  out.reserve(static_cast<size_t>(whole) / 4 * 3);
  for (int32_t i = 0; i < whole; i += 4)
    AppendDecoded(out, &FBuffer[static_cast<size_t>(i)], 4, 3);
  KeepFrom(whole);
  return out;
}

// ---------------------------------------------------------------- Base64

TIdBase64Encoder::TIdBase64Encoder(TComponent* AOwner) : TId3To4Coder(AOwner) {
  AssignCodingTable(IdBase64Alphabet);
}

void TIdBase64Encoder::CodeFullBuffer() {
  EmitOutput(EncodeFullLine());
}

void TIdBase64Encoder::CodeRemainder() {
  FCompleting = true;
  if (FBufferedCount == 0)
    return;
  const int32_t over = FBufferedCount % 3;
  std::string r = EncodeTail();
  if (over == 1)
    r.replace(r.size() - 2, 2, "==");
  else if (over == 2)
    r.back() = '=';
  EmitOutput(std::move(r));
}

TIdBase64Decoder::TIdBase64Decoder(TComponent* AOwner) : TId3To4Coder(AOwner) {
  AssignCodingTable(IdBase64Alphabet);
}

int32_t TIdBase64Decoder::DecodeBuffered(std::string& AOut, bool AFinal) {
  // Line ends may fall anywhere, even inside a group: drop them first.
  char* d = FBuffer.data();
  int32_t w = 0;
  for (int32_t r = 0; r < FBufferedCount; ++r)
    if (d[r] != '\r' && d[r] != '\n')
      d[w++] = d[r];
  FBufferedCount = w;

  AOut.reserve(AOut.size() + static_cast<size_t>(w) / 4 * 3 + 3);
  // Padding ends the data: after the first "=" only more "=" may come, in
  // this pass or any later one, so the verdict never depends on where the
  // buffers cut the text.
  const char* pad = static_cast<const char*>(std::memchr(d, '=', static_cast<size_t>(w)));
  const int32_t dataEnd = pad != nullptr ? static_cast<int32_t>(pad - d) : w;
  if (FPadded && dataEnd > 0)
    throw EIdTableNotFound();
  for (int32_t r = dataEnd; r < w; ++r)
    if (d[r] != '=')
      throw EIdTableNotFound();
  const int32_t whole = dataEnd - dataEnd % 4;
  for (int32_t i = 0; i < whole; i += 4)
    AppendDecoded(AOut, d + i, 4, 3);
  const int32_t tail = dataEnd - whole;
  if (pad == nullptr && !AFinal)
    return tail; // the group is completed by the next pass
  // A single character holds only six bits: not even one byte.
  if (tail == 1)
    throw EIdTableNotFound();
  if (tail >= 2)
    AppendDecoded(AOut, d + whole, static_cast<size_t>(tail), static_cast<size_t>(tail - 1));
  if (pad != nullptr)
    FPadded = true;
  return 0;
}

void TIdBase64Decoder::CodeFullBuffer() {
  std::string out;
  const int32_t kept = DecodeBuffered(out, false);
  KeepFrom(FBufferedCount - kept);
  EmitOutput(std::move(out));
}

void TIdBase64Decoder::CodeRemainder() {
  FCompleting = true;
  if (FBufferedCount == 0)
    return;
  std::string out;
  DecodeBuffered(out, true);
  FBufferedCount = 0;
  EmitOutput(std::move(out));
}

void TIdBase64Decoder::ResetCoder() {
  TId3To4Coder::ResetCoder();
  FPadded = false;
}

// ---------------------------------------------------------------- UU and XX encoders

TIdUUEncoder::TIdUUEncoder(TComponent* AOwner) : TId3To4Coder(AOwner) {
  AssignCodingTable(IdUUAlphabet);
  AppendLineBreak = true;
  ResizeBuffer(IdUUEncoderBufferSize);
}

void TIdUUEncoder::ResetCoder() {
  TId3To4Coder::ResetCoder();
  FHeaderWritten = false;
}

void TIdUUEncoder::WriteHeader() {
  if (IncludeTable) {
    EmitOutput("TABLE");
    EmitOutput(Alphabet().substr(0, 32));
    EmitOutput(Alphabet().substr(32, 32));
  }
  EmitOutput("BEGIN " + IntToStr(Privilege) + " " + CodedFileName);
  FHeaderWritten = true;
}

void TIdUUEncoder::EmitDataLines(int32_t ALineBytes, bool AFinal) {
  int32_t i = 0;
  auto emitLine = [&](int32_t ACount) {
    std::string line(1, Alphabet()[static_cast<size_t>(ACount)]);
    AppendEncoded(line, &FBuffer[static_cast<size_t>(i)], static_cast<size_t>(ACount));
    EmitOutput(std::move(line));
    i += ACount;
  };
  while (FBufferedCount - i >= ALineBytes)
    emitLine(ALineBytes);
  if (AFinal && FBufferedCount > i)
    emitLine(FBufferedCount - i);
  KeepFrom(i);
}

void TIdUUEncoder::CodeFullBuffer() {
  if (!FHeaderWritten)
    WriteHeader();
  // The buffer holds one standard line and some bytes over (61 = 45 + 16);
  // the bytes over start the next line. A buffer shortened below a line
  // still codes whole groups each pass.
  EmitDataLines(std::min(IdUULineBytes, FBufferSize / 3 * 3), false);
}

void TIdUUEncoder::CodeRemainder() {
  FCompleting = true;
  if (!FHeaderWritten)
    WriteHeader();
  EmitDataLines(IdUULineBytes, true);
  EmitOutput(std::string(1, Alphabet()[0]));
  EmitOutput("END");
}

TIdXXEncoder::TIdXXEncoder(TComponent* AOwner) : TIdUUEncoder(AOwner) {
  AssignCodingTable(IdXXAlphabet);
}

// ---------------------------------------------------------------- UU and XX decoders

TIdUUDecoder::TIdUUDecoder(TComponent* AOwner)
    : TId3To4Coder(AOwner), FErrorList(std::make_unique<TStringList>()) {
  AssignCodingTable(IdUUAlphabet);
}

TIdUUDecoder::~TIdUUDecoder() = default;

void TIdUUDecoder::AssignCodingTable(std::string_view ATable) {
  TId3To4Coder::AssignCodingTable(ATable);
  FRunAlphabet = Alphabet();
}

void TIdUUDecoder::ResetCoder() {
  TId3To4Coder::ResetCoder();
  FState = usSeekBegin;
  FHasError = false;
  FErrorList->Clear();
  FPending.clear();
  FCarry.clear();
  FSkipToLineEnd = false;
  if (Alphabet() != FRunAlphabet)
    TId3To4Coder::AssignCodingTable(FRunAlphabet);
}

void TIdUUDecoder::ReplaceHalf(size_t AFrom, std::string_view AChars) {
  std::string table = Alphabet();
  const size_t n = std::min<size_t>(AChars.size(), 32);
  table.replace(AFrom, n, AChars.substr(0, n));
  // Not through our own override: the table holds for this run only.
  TId3To4Coder::AssignCodingTable(table);
}

void TIdUUDecoder::Notice(int32_t ACode, const std::string& AText) {
  // Data decoded so far goes out first, so the output keeps the input's order.
  if (!FPending.empty()) {
    EmitOutput(std::move(FPending));
    FPending.clear();
  }
  EmitNotice(ACode, AText);
}

void TIdUUDecoder::AddError(const char* AText) {
  FHasError = true;
  FErrorList->Add(AText);
}

void TIdUUDecoder::ReadHeader(std::string_view ALine) {
  Notice(cnBeginFound, std::string(ALine));
  std::string_view rest = ALine.substr(std::min<size_t>(ALine.size(), 6));
  const size_t space = rest.find(' ');
  const std::string_view mode = rest.substr(0, space);
  const std::string_view name =
      space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);

  const char* problem = nullptr;
  if (!std::all_of(mode.begin(), mode.end(), IsDigitChar))
    problem = RSUUPrivilegeNotNumeric;
  else if (mode.size() > 3)
    problem = RSUUPrivilegeTooLong;
  else if (mode.size() < 3)
    problem = RSUUPrivilegeTooShort;
  if (problem != nullptr) {
    AddError(problem);
    Notice(cnPrivilegeInvalid, problem);
  } else {
    Privilege = StrToInt(std::string(mode));
    Notice(cnPrivilegeRead, std::string(mode));
  }
  CodedFileName.assign(name);
  Notice(cnFileNameRead, CodedFileName);
}

void TIdUUDecoder::DecodeDataLine(std::string_view ALine) {
  const int32_t count = TableIndexOf(ALine[0]);
  if (count == 0) {
    Notice(cnEndOfData, std::string(ALine));
    FState = usAfterZero;
    return;
  }
  // Characters missing at the end of a line (trimmed by a mailer) count as
  // zero bits; characters beyond the count are ignored.
  std::string_view chars = ALine.substr(1);
  for (int32_t done = 0, g = 0; done < count; done += 3, g += 4) {
    const size_t at = std::min(static_cast<size_t>(g), chars.size());
    const size_t len = std::min<size_t>(4, chars.size() - at);
    AppendDecoded(FPending, chars.data() + at, len, static_cast<size_t>(std::min(3, count - done)));
  }
}

void TIdUUDecoder::DecodeOneLine(std::string_view ALine) {
  // Only the start of an overlong line counts, wherever it was cut.
  ALine = ALine.substr(0, static_cast<size_t>(IdUUMaxLineLength));
  const std::string_view trimmed = TrimRightView(ALine);
  if (trimmed.empty())
    return;
  switch (FState) {
  case usSeekBegin:
    if (SameText(trimmed, "TABLE")) {
      Notice(cnTableFound, std::string(ALine));
      FState = usTable1;
    } else if (StartsWithText(ALine, "BEGIN ")) {
      ReadHeader(ALine);
      FState = usData;
    }
    break;
  case usTable1:
    ReplaceHalf(0, ALine);
    FState = usTable2;
    break;
  case usTable2:
    ReplaceHalf(32, ALine);
    FState = usAfterTable;
    break;
  case usAfterTable:
    if (StartsWithText(ALine, "BEGIN ")) {
      ReadHeader(ALine);
      FState = usData;
    } else {
      AddError(RSUUNoBeginAfterTable);
      Notice(cnNoBeginAfterTable, RSUUNoBeginAfterTable);
      FState = usSeekBegin;
    }
    break;
  case usData:
    // "END" straight after the data, without the zero-length line: a data
    // line of that length would be far longer.
    if (SameText(trimmed, "END")) {
      Notice(cnEndFound, std::string(ALine));
      FState = usDone;
    } else {
      DecodeDataLine(ALine);
    }
    break;
  case usAfterZero:
    if (StartsWithText(ALine, "END")) {
      Notice(cnEndFound, std::string(ALine));
      FState = usDone;
    }
    break;
  case usDone: break;
  }
}

void TIdUUDecoder::DecodeLines(std::string_view AText) {
  while (!AText.empty()) {
    const size_t end = AText.find_first_of("\r\n");
    const std::string_view line = AText.substr(0, end);
    if (end == std::string_view::npos) {
      AText = {};
    } else {
      const bool crlf = AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n';
      AText.remove_prefix(end + (crlf ? 2 : 1));
    }
    DecodeOneLine(line);
  }
}

void TIdUUDecoder::CodeFullBuffer() {
  // What a failed pass decoded is not emitted.
  FPending.clear();
  const std::string_view text(FBuffer.data(), static_cast<size_t>(FBufferedCount));
  const size_t lastEnd = text.find_last_of("\r\n");
  if (lastEnd == std::string_view::npos) {
    // No line ends here: the whole buffer belongs to the line being carried.
    CarryLinePart(text);
    FBufferedCount = 0;
    return;
  }
  // The carried start of a line is completed by this buffer's first line, so
  // a line decodes the same however the buffers cut it.
  size_t from = 0;
  if (!FCarry.empty() || FSkipToLineEnd) {
    from = text.find_first_of("\r\n");
    CarryLinePart(text.substr(0, from));
    DecodeCarried();
  }
  const size_t complete = lastEnd + 1;
  DecodeLines(text.substr(from, complete - from));
  CarryLinePart(text.substr(complete));
  FBufferedCount = 0;
  if (!FPending.empty()) {
    EmitOutput(std::move(FPending));
    FPending.clear();
  }
}

void TIdUUDecoder::DecodeCarried() {
  const std::string line = std::move(FCarry);
  FCarry.clear();
  FSkipToLineEnd = false;
  DecodeOneLine(line);
}

void TIdUUDecoder::CarryLinePart(std::string_view APart) {
  // Past the limit the rest of the line is dropped: no UU line is that long,
  // and an endless one must not take the memory.
  if (FSkipToLineEnd)
    return;
  const size_t room = static_cast<size_t>(IdUUMaxLineLength) - FCarry.size();
  FCarry.append(APart.substr(0, room));
  FSkipToLineEnd = APart.size() > room;
}

void TIdUUDecoder::CodeRemainder() {
  FCompleting = true;
  FPending.clear();
  std::string_view text(FBuffer.data(), static_cast<size_t>(FBufferedCount));
  if (!FCarry.empty() || FSkipToLineEnd) {
    const size_t firstEnd = std::min(text.find_first_of("\r\n"), text.size());
    CarryLinePart(text.substr(0, firstEnd));
    DecodeCarried();
    text.remove_prefix(firstEnd);
  }
  DecodeLines(text);
  FBufferedCount = 0;
  switch (FState) {
  case usTable1:
  case usTable2:
  case usAfterTable:
    AddError(RSUUNoBeginAfterTable);
    Notice(cnNoBeginAfterTable, RSUUNoBeginAfterTable);
    break;
  case usData:
  case usAfterZero: AddError(RSUUNoEnd); break;
  case usSeekBegin:
  case usDone: break;
  }
  if (!FPending.empty()) {
    EmitOutput(std::move(FPending));
    FPending.clear();
  }
}

TIdXXDecoder::TIdXXDecoder(TComponent* AOwner) : TIdUUDecoder(AOwner) {
  AssignCodingTable(IdXXAlphabet);
}

// ---------------------------------------------------------------- EncodeBase64

std::string EncodeBase64(std::string_view AText) {
  TIdBase64Encoder encoder(nullptr);
  encoder.AppendLineBreak = false;
  encoder.DeliverByEvent = false;
  encoder.ResetCoder();
  // A text longer than the buffer is partly coded by CodeText already; that
  // part is taken here, or it would be missing from the result.
  std::string head = encoder.CodeText(AText);
  std::string tail = encoder.FinishInput();
  std::string result;
  result.reserve((AText.size() + 2) / 3 * 4);
  if (head.size() > 2)
    result.append(head, 2);
  if (tail.size() > 2)
    result.append(tail, 2);
  return result;
}
