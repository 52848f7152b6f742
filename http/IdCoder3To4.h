// The three-bytes-to-four-characters coders: Base64, and the UU and XX
// styles with their "BEGIN"/"END" framing. EncodeBase64 is what credentials
// are written with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/IdCoder.h"

inline constexpr std::string_view IdBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The grave accent codes 0, "!" to "_" code 1 to 63.
inline constexpr std::string_view IdUUAlphabet =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
inline constexpr std::string_view IdXXAlphabet =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Input buffer of the UU and XX encoders: one line of coded text.
inline constexpr int32_t IdUUEncoderBufferSize = 61;
// Bytes per UU/XX data line (the length character "M"), as every decoder expects.
inline constexpr int32_t IdUULineBytes = 45;
// Longest line the UU and XX decoders look at; the rest of a longer line is
// ignored (a data line holds at most 1 + 84 characters, a BEGIN line a mode
// and a file name).
inline constexpr int32_t IdUUMaxLineLength = 8192;
// File mode the UU and XX encoders write, in decimal.
inline constexpr int32_t IdUUDefaultPrivilege = 644;

// Notices of the UU and XX decoders.
inline constexpr int32_t cnFileNameRead = 5;
inline constexpr int32_t cnTableFound = 41;
inline constexpr int32_t cnBeginFound = 42;
inline constexpr int32_t cnNoBeginAfterTable = 43;
inline constexpr int32_t cnEndOfData = 44;
inline constexpr int32_t cnEndFound = 45;
inline constexpr int32_t cnPrivilegeRead = 47;
inline constexpr int32_t cnPrivilegeInvalid = 48;

// Texts the UU and XX decoders add to their error list.
inline constexpr const char RSUUNoBeginAfterTable[] = "No BEGIN statement followed a TABLE";
inline constexpr const char RSUUPrivilegeNotNumeric[] = "Privilege chars not numeric";
inline constexpr const char RSUUPrivilegeTooLong[] = "Too many chars for three-digit Privilege";
inline constexpr const char RSUUPrivilegeTooShort[] = "Not enough chars for three-digit Privilege";
inline constexpr const char RSUUNoEnd[] = " Data ended without an END statment";

class TId3To4Coder : public TIdASCIICoder {
public:
  explicit TId3To4Coder(TComponent* AOwner = nullptr);

  // Four alphabet characters for three bytes.
  std::string EncodeGroup(uint8_t AByte1, uint8_t AByte2, uint8_t AByte3) const;
  // Three bytes for four alphabet characters; EIdTableNotFound for a
  // character outside the alphabet.
  std::string DecodeGroup(char AChar1, char AChar2, char AChar3, char AChar4) const;
  // The whole groups of the buffered bytes; the zero to two bytes left over
  // stay at the start of the buffer for the next pass.
  std::string EncodeFullLine();
  // All buffered bytes, the last group completed with zero bits (4 characters
  // per group, a partial one counting as one); empties the buffer.
  std::string EncodeTail();
  // The whole groups of four of the buffered characters as bytes; the zero
  // to three characters left over stay at the start of the buffer.
  std::string DecodeLine();

protected:
  void AppendGroup(std::string& AOut, uint8_t AByte1, uint8_t AByte2, uint8_t AByte3) const;
  // Appends the first ACount (1 to 3) bytes of the group of ALength (2 to 4)
  // characters at AChars; missing characters count as zero bits.
  void AppendDecoded(std::string& AOut, const char* AChars, size_t ALength, size_t ACount) const;
  // Encodes ACount bytes at AData as whole groups, the last one zero-completed.
  void AppendEncoded(std::string& AOut, const char* AData, size_t ACount) const;
};

class TIdBase64Encoder : public TId3To4Coder {
public:
  explicit TIdBase64Encoder(TComponent* AOwner = nullptr);
  void CodeFullBuffer() override;
  void CodeRemainder() override;
};

// Line ends anywhere in the input are ignored; "=" padding ends the data.
class TIdBase64Decoder : public TId3To4Coder {
public:
  explicit TIdBase64Decoder(TComponent* AOwner = nullptr);
  void CodeFullBuffer() override;
  void CodeRemainder() override;
  void ResetCoder() override;

private:
  // Decodes the characters of the buffer (line ends dropped): whole groups,
  // and with AFinal the last, shorter group too. Returns how many
  // characters, line ends removed, remain undecoded at the buffer's start.
  int32_t DecodeBuffered(std::string& AOut, bool AFinal);
  bool FPadded = false;
};

// Writes "BEGIN <mode> <name>", data lines of a length character and the
// coded characters, the zero-length line and "END", each with CR LF.
class TIdUUEncoder : public TId3To4Coder {
public:
  explicit TIdUUEncoder(TComponent* AOwner = nullptr);

  // File mode written after "BEGIN ", in decimal.
  int32_t Privilege = IdUUDefaultPrivilege;
  // Write "TABLE" and the alphabet's two halves before "BEGIN ".
  bool IncludeTable = false;

  void CodeFullBuffer() override;
  void CodeRemainder() override;
  void ResetCoder() override;
  // Writes the table (when IncludeTable) and the "BEGIN " line.
  virtual void WriteHeader();

private:
  void EmitDataLines(int32_t ALineBytes, bool AFinal);
  bool FHeaderWritten = false;
};

class TIdXXEncoder : public TIdUUEncoder {
public:
  explicit TIdXXEncoder(TComponent* AOwner = nullptr);
};

// Reads the framing without regard to case: an optional "TABLE" and two
// lines with the alphabet's halves, "BEGIN ", a three-digit mode and the file
// name, data lines, the zero-length line and "END". Progress comes as
// notices (cn... codes); format errors do not raise but set HasError and add
// a text to ErrorList. Lines outside the framing and empty lines are skipped.
class TIdUUDecoder : public TId3To4Coder {
public:
  explicit TIdUUDecoder(TComponent* AOwner = nullptr);
  ~TIdUUDecoder() override;

  // The mode read from the "BEGIN " line (0 until a valid one was read).
  int32_t Privilege = 0;

  bool HasError() const { return FHasError; }
  TStringList* ErrorList() const { return FErrorList.get(); }

  void CodeFullBuffer() override;
  void CodeRemainder() override;
  void ResetCoder() override;
  void AssignCodingTable(std::string_view ATable) override;
  // Reads a "BEGIN " line: the mode and the file name.
  virtual void ReadHeader(std::string_view ALine);

private:
  enum TUUState : uint8_t {
    usSeekBegin,
    usTable1,
    usTable2,
    usAfterTable,
    usData,
    usAfterZero,
    usDone
  };
  void DecodeLines(std::string_view AText);
  // Appends the part of a line that a buffer ended in, up to IdUUMaxLineLength.
  void CarryLinePart(std::string_view APart);
  // Decodes the carried line, now complete.
  void DecodeCarried();
  void DecodeOneLine(std::string_view ALine);
  void DecodeDataLine(std::string_view ALine);
  void Notice(int32_t ACode, const std::string& AText);
  void AddError(const char* AText);
  void ReplaceHalf(size_t AFrom, std::string_view AChars);

  TUUState FState = usSeekBegin;
  bool FHasError = false;
  std::unique_ptr<TStringList> FErrorList;
  // The alphabet before a "TABLE" replaced it; a new run starts from it.
  std::string FRunAlphabet;
  // Bytes decoded in this pass, not yet emitted.
  std::string FPending;
  // The start of a line that the last buffer ended in, waiting for its end.
  std::string FCarry;
  // The carried line reached IdUUMaxLineLength; the rest of it is dropped.
  bool FSkipToLineEnd = false;
};

class TIdXXDecoder : public TIdUUDecoder {
public:
  explicit TIdXXDecoder(TComponent* AOwner = nullptr);
};

// The standard Base64 encoding of AText's bytes, without line breaks.
std::string EncodeBase64(std::string_view AText);
