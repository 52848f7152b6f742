// Text coders: components that turn a stream of input text into coded output
// buffer by buffer, the alphabet coder they share, and the process-wide
// registry of coder classes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "transport/IdBaseComponent.h"
#include "transport/IdException.h"

// Input buffer of a new coder, in bytes.
inline constexpr int32_t IdCoderDefaultBufferSize = 4096;
// The smallest buffer a coder accepts: every coder must free buffer space on
// each full pass, and the three-to-four coders keep up to three bytes back.
inline constexpr int32_t IdCoderMinBufferSize = 4;

inline constexpr const char RSCoderTableNotFound[] = "Coding table entry not found.";

// A character met while decoding is not in the coder's alphabet.
class EIdTableNotFound : public EIdException {
public:
  EIdTableNotFound() : EIdException(RSCoderTableNotFound) {}
  using EIdException::EIdException;
};

// A notice: its code and its text.
using TIntStringEvent =
    std::function<void(TComponent* ASender, int32_t AVal, const std::string& AOut)>;
// One coded output text.
using TStringEvent = std::function<void(TComponent* ASender, const std::string& AOut)>;

// Used by itself, the coder passes its input through unchanged. A coding
// run: ResetCoder, any number of CodeText calls (full buffers are coded as
// they fill), FinishInput, then take what output remains.
//
// Output goes to OutputQueue as entries "code;text": code 0 is coded data,
// any other code a notice. With DeliverByEvent it goes to OnCodedText and
// OnCoderNotice instead.
class TIdCoder : public TIdBaseComponent {
public:
  explicit TIdCoder(TComponent* AOwner = nullptr);
  ~TIdCoder() override;

  // Every emitted output text gets CR LF appended.
  bool AppendLineBreak = false;
  // CodeText finishes the input after each text.
  bool CompleteEachText = false;
  // File name written or read by the UU and XX coders.
  std::string CodedFileName;
  // With DropNotices: the take operations discard everything.
  bool DropCodedData = false;
  // TakeCodedData skips notices.
  bool DropNotices = false;
  // Stored by AssignKey.
  std::string CodingKey;
  TStringEvent OnCodedText;
  TIntStringEvent OnCoderNotice;
  bool DeliverByEvent = false;

  // Capacity of one pass of input (changed by ResizeBuffer).
  int32_t BufferSize() const { return FBufferSize; }
  // Bytes waiting at the start of Buffer.
  int32_t BufferedCount() const { return FBufferedCount; }
  // The buffer storage; only the first BufferedCount bytes are input.
  const std::string& Buffer() const { return FBuffer; }
  // Set when the input is being finished; cleared by ResetCoder.
  bool Completing() const { return FCompleting; }
  // Output entries waiting to be taken, oldest first.
  TStringList* OutputQueue() const { return FOutputQueue.get(); }

  // Codes a full buffer and emits the result; leaves BufferedCount 0 or what
  // the coder keeps back for the next pass (always less than BufferSize).
  virtual void CodeFullBuffer();
  // Codes what is buffered at the end of the input and emits the result.
  virtual void CodeRemainder();
  // Sets Completing, codes what is buffered, returns TakeNextOutput.
  virtual std::string FinishInput();
  // The next coded data without its "0;" marker (one entry).
  virtual std::string TakeCodedData();
  // The next notice entry unchanged, or "0;" and all coded data up to the
  // next notice joined.
  virtual std::string TakeNextOutput();
  // Starts a new coding run: empties buffer and OutputQueue, clears
  // Completing. The settings stay.
  virtual void ResetCoder();
  virtual void AssignKey(const std::string& AKey);
  // Grows the storage to at least ASize, sets BufferSize (never below
  // IdCoderMinBufferSize) and discards waiting bytes.
  virtual void ResizeBuffer(int32_t ASize);

  // Adds AText to the input, coding each full buffer, then returns
  // FinishInput (CompleteEachText) or TakeNextOutput.
  std::string CodeText(std::string_view AText);
  // Delivers one output text.
  void EmitOutput(std::string AText);
  // Delivers one notice.
  void EmitNotice(int32_t ACode, const std::string& AText);

protected:
  // Moves the bytes from AFrom to BufferedCount to the start of the buffer.
  void KeepFrom(int32_t AFrom);

  int32_t FBufferSize = IdCoderDefaultBufferSize;
  int32_t FBufferedCount = 0;
  std::string FBuffer;
  bool FCompleting = false;

private:
  std::unique_ptr<TStringList> FOutputQueue;
};

// A coder with an alphabet: character i codes the value i.
class TIdASCIICoder : public TIdCoder {
public:
  explicit TIdASCIICoder(TComponent* AOwner = nullptr, int32_t AAlphabetSize = 0);

  const std::string& Alphabet() const { return FAlphabet; }
  int32_t AlphabetSize() const { return FAlphabetSize; }

  // Replaces the alphabet by ATable. The alphabet keeps AlphabetSize
  // characters: a shorter table replaces only the first positions, the
  // characters of a longer one beyond the size are ignored.
  virtual void AssignCodingTable(std::string_view ATable);
  // Position of the first AChar in the alphabet (from 0); EIdTableNotFound
  // when it does not occur.
  int32_t TableIndexOf(char AChar) const;

private:
  std::string FAlphabet;
  int32_t FAlphabetSize;
  // Reverse table, so decoding does not search the alphabet per character.
  std::array<int16_t, 256> FIndexOf{};
};

// A reference to a coder class: its name and how to make one. The made coder
// belongs to AOwner when one is given, else to the caller.
struct TIdCoderClass {
  std::string ClassName;
  TIdCoder* (*Create)(TComponent* AOwner) = nullptr;
};

template <class TCoder> TIdCoderClass CoderClassOf() {
  return {ClassNameOf(typeid(TCoder)),
          [](TComponent* AOwner) -> TIdCoder* { return new TCoder(AOwner); }};
}

inline constexpr uint8_t IdCoderKindEncoder = 0;
inline constexpr uint8_t IdCoderKindDecoder = 128;

class TIdCoderItem : public TCollectionItem {
public:
  explicit TIdCoderItem(TCollection* ACollection) : TCollectionItem(ACollection) {}

  uint8_t CoderKind = IdCoderKindEncoder;
  uint8_t CoderRank = 0;
  std::string ContentTypeName;
  std::string TransferEncodingName;
  TIdCoderClass CoderClass;
};

class TIdCoderCollection : public TCollection {
public:
  TIdCoderCollection();
  TIdCoderItem* Items(int AIndex) const {
    return static_cast<TIdCoderItem*>(TCollection::Items(AIndex));
  }
};

// The process-wide registry. Its eight standard entries (pass-through,
// Base64, UU and XX, each as encoder and decoder) are made at start-up.
TIdCoderCollection& CoderRegistry();

// Appends one entry to CoderRegistry.
void RegisterCoder(const TIdCoderClass& ACoderClass, uint8_t ACoderKind, uint8_t ACoderRank,
                   const std::string& AContentTypeName, const std::string& ATransferEncodingName);

// Removes and returns the first line of AText: the text before the first CR,
// LF or CR LF; without a line end the whole text (AText becomes empty).
std::string CutLine(std::string& AText);
