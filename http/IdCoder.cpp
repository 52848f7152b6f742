/*
 * Collects input text in a fixed-size buffer, codes it each time the buffer fills, and queues the
 * results or hands them to events. CodeText drives the virtual coding steps; the base versions
 * emit the bytes unchanged, and derived coders put their own coding there. Data and notices share
 * one queue, told apart by the code before the semicolon, and the take methods empty it in order.
 * The alphabet coder adds a reverse table for lookups, and a process-wide registry lists the coder
 * classes.
 */
#include "http/IdCoder.h"

#include <algorithm>
#include <cstring>

#include "http/IdCoder3To4.h"

// ---------------------------------------------------------------- TIdCoder

TIdCoder::TIdCoder(TComponent* AOwner)
    : TIdBaseComponent(AOwner), FBuffer(static_cast<size_t>(IdCoderDefaultBufferSize), '\0'),
      FOutputQueue(std::make_unique<TStringList>()) {}

TIdCoder::~TIdCoder() = default;

std::string TIdCoder::CodeText(std::string_view AText) {
  while (!AText.empty()) {
    // At least 1 as long as CodeFullBuffer leaves less than a full buffer behind; an override that
    // kept everything would make this loop endless.
    const size_t free = static_cast<size_t>(FBufferSize - FBufferedCount);
    // Strictly less, so a text that exactly fills the buffer is coded at once. With 4096 free,
    // 5000 bytes code one full buffer and leave 904 waiting for the next call.
    if (AText.size() < free) {
      std::memcpy(&FBuffer[static_cast<size_t>(FBufferedCount)], AText.data(), AText.size());
      FBufferedCount += static_cast<int32_t>(AText.size());
      break;
    }
    std::memcpy(&FBuffer[static_cast<size_t>(FBufferedCount)], AText.data(), free);
    AText.remove_prefix(free);
    FBufferedCount = FBufferSize;
    CodeFullBuffer();
  }
  return CompleteEachText ? FinishInput() : TakeNextOutput();
}

void TIdCoder::CodeFullBuffer() {
  // Cut to FBufferSize because the storage can be larger: ResizeBuffer never shrinks it.
  EmitOutput(FBuffer.substr(0, static_cast<size_t>(FBufferSize)));
  FBufferedCount = 0;
}

void TIdCoder::CodeRemainder() {
  // Emits even when nothing is buffered, so finishing an empty input still queues a bare "0;"
  // entry.
  EmitOutput(FBuffer.substr(0, static_cast<size_t>(FBufferedCount)));
  FBufferedCount = 0;
}

std::string TIdCoder::FinishInput() {
  // Set before coding, so that a CodeRemainder override can already see it through Completing. It
  // stays set until ResetCoder.
  FCompleting = true;
  CodeRemainder();
  return TakeNextOutput();
}

namespace {

bool IsDataEntry(const std::string& AEntry) {
  // The first character is enough: a nonzero code written in decimal never starts with 0.
  return !AEntry.empty() && AEntry[0] == '0';
}

// An entry's text without its "code;" marker.
std::string_view EntryText(const std::string& AEntry) {
  // The view points into AEntry, so its text must be copied before the entry is deleted. Skipping
  // two characters fits only the "0;" marker, not longer notice codes.
  return AEntry.size() > 2 ? std::string_view(AEntry).substr(2) : std::string_view();
}

// Deletes the first ACount entries; dropping the whole queue is the common case.
void DropFront(TStringList& AQueue, int ACount) {
  if (ACount >= AQueue.Count()) {
    AQueue.Clear();
    return;
  }
  for (int i = 0; i < ACount; ++i)
    AQueue.Delete(0);
}

} // namespace

std::string TIdCoder::TakeCodedData() {
  TStringList& queue = *FOutputQueue;
  if (DropNotices && DropCodedData) {
    queue.Clear();
    return {};
  }
  if (DropNotices) {
    int notices = 0;
    while (notices < queue.Count() && !IsDataEntry(queue.At(notices)))
      ++notices;
    DropFront(queue, notices);
  }
  // Without DropNotices, a notice at the front holds back the data behind it: the result stays
  // empty until TakeNextOutput removes that notice.
  if (queue.Count() == 0 || !IsDataEntry(queue.At(0)))
    return {};
  std::string text(EntryText(queue.At(0)));
  queue.Delete(0);
  return text;
}

std::string TIdCoder::TakeNextOutput() {
  TStringList& queue = *FOutputQueue;
  // DropNotices alone changes nothing here; notices are still returned unless DropCodedData is set
  // too.
  if (DropNotices && DropCodedData) {
    queue.Clear();
    return {};
  }
  if (queue.Count() == 0)
    return {};
  if (!IsDataEntry(queue.At(0))) {
    std::string notice = queue.At(0);
    queue.Delete(0);
    return notice;
  }
  // Joins the run of data entries at the front. A queue of "0;ab", "0;cd", "5;x" gives "0;abcd"
  // now and "5;x" on the next call.
  int n = 0;
  size_t total = 2;
  while (n < queue.Count() && IsDataEntry(queue.At(n)))
    total += EntryText(queue.At(n++)).size();
  std::string joined;
  joined.reserve(total);
  joined = "0;";
  for (int i = 0; i < n; ++i)
    joined += EntryText(queue.At(i));
  DropFront(queue, n);
  return joined;
}

void TIdCoder::ResetCoder() {
  FBufferedCount = 0;
  FCompleting = false;
  FOutputQueue->Clear();
}

void TIdCoder::AssignKey(const std::string& AKey) {
  CodingKey = AKey;
}

void TIdCoder::ResizeBuffer(int32_t ASize) {
  // A smaller buffer could never be freed by a full pass, and CodeText would
  // loop forever.
  ASize = std::max(ASize, IdCoderMinBufferSize);
  if (FBuffer.size() < static_cast<size_t>(ASize))
    FBuffer.resize(static_cast<size_t>(ASize));
  FBufferSize = ASize;
  FBufferedCount = 0;
}

void TIdCoder::EmitOutput(std::string AText) {
  // Added before the delivery route is chosen, so events and queue entries both carry the line
  // break.
  if (AppendLineBreak)
    AText += "\r\n";
  // Events get the text without the "0;" marker. With no handler assigned the text is dropped, not
  // queued.
  if (DeliverByEvent) {
    if (OnCodedText)
      OnCodedText(this, AText);
    return;
  }
  AText.insert(0, "0;");
  FOutputQueue->Add(AText);
}

void TIdCoder::EmitNotice(int32_t ACode, const std::string& AText) {
  if (DeliverByEvent) {
    if (OnCoderNotice)
      OnCoderNotice(this, ACode, AText);
    return;
  }
  FOutputQueue->Add(IntToStr(ACode) + ";" + AText);
}

void TIdCoder::KeepFrom(int32_t AFrom) {
  const int32_t kept = FBufferedCount - AFrom;
  // memmove, because the ranges can overlap: with 10 bytes buffered and AFrom 3, seven bytes move
  // down by three. An AFrom at or past the end leaves the buffer empty.
  if (kept > 0 && AFrom > 0)
    std::memmove(&FBuffer[0], &FBuffer[static_cast<size_t>(AFrom)], static_cast<size_t>(kept));
  FBufferedCount = std::max(kept, 0);
}

// ---------------------------------------------------------------- TIdASCIICoder

TIdASCIICoder::TIdASCIICoder(TComponent* AOwner, int32_t AAlphabetSize)
    : TIdCoder(AOwner), FAlphabet(static_cast<size_t>(std::max(AAlphabetSize, 0)), '\0'),
      FAlphabetSize(std::max(AAlphabetSize, 0)) {
  FIndexOf.fill(-1);
  // The new alphabet is all NUL characters, so NUL is the one character found, at position 0.
  if (FAlphabetSize > 0)
    FIndexOf[0] = 0;
}

void TIdASCIICoder::AssignCodingTable(std::string_view ATable) {
  // Keeping the size fixed means an encoder never indexes past the alphabet
  // and a decoder never yields a value wider than its bits.
  const size_t n = std::min(ATable.size(), FAlphabet.size());
  FAlphabet.replace(0, n, ATable.substr(0, n));
  FIndexOf.fill(-1);
  // Runs backwards so that the lowest position of a repeated character is written last and wins:
  // in "ABA", A maps to 0. It covers the whole alphabet, as a short table leaves old characters at
  // the end.
  for (size_t i = FAlphabet.size(); i-- > 0;)
    FIndexOf[static_cast<unsigned char>(FAlphabet[i])] = static_cast<int16_t>(i);
}

int32_t TIdASCIICoder::TableIndexOf(char AChar) const {
  // The unsigned cast keeps bytes above 127 from becoming negative indexes.
  int16_t i = FIndexOf[static_cast<unsigned char>(AChar)];
  if (i < 0)
    throw EIdTableNotFound();
  return i;
}

// ---------------------------------------------------------------- registry

TIdCoderCollection::TIdCoderCollection()
    : TCollection([](TCollection* ACollection) -> TCollectionItem* {
        // The casts of Add's result to TIdCoderItem rely on this factory.
        return new TIdCoderItem(ACollection);
      }) {}

TIdCoderCollection& CoderRegistry() {
  static TIdCoderCollection registry;
  static const bool filled = [] {
    // The table below is the registry's contract: order, kinds and ranks.
    auto add = [](const TIdCoderClass& AClass, uint8_t AKind, uint8_t ARank,
                  const char* AContentType, const char* ATransferEncoding) {
      // Uses registry directly; calling CoderRegistry here would re-enter the initialization of
      // filled, which is undefined behaviour.
      auto* item = static_cast<TIdCoderItem*>(registry.Add());
      item->CoderClass = AClass;
      item->CoderKind = AKind;
      item->CoderRank = ARank;
      item->ContentTypeName = AContentType;
      item->TransferEncodingName = ATransferEncoding;
    };
    add(CoderClassOf<TIdCoder>(), IdCoderKindEncoder, 0, "application/octet-stream", "");
    add(CoderClassOf<TIdCoder>(), IdCoderKindDecoder, 0, "application/octet-stream", "");
    add(CoderClassOf<TIdBase64Encoder>(), IdCoderKindEncoder, 8, "", "base64");
    add(CoderClassOf<TIdBase64Decoder>(), IdCoderKindDecoder, 8, "", "base64");
    add(CoderClassOf<TIdUUEncoder>(), IdCoderKindEncoder, 8, "", "x-uu");
    add(CoderClassOf<TIdUUDecoder>(), IdCoderKindDecoder, 8, "", "x-uu");
    add(CoderClassOf<TIdXXEncoder>(), IdCoderKindEncoder, 8, "", "x-xx");
    add(CoderClassOf<TIdXXDecoder>(), IdCoderKindDecoder, 8, "", "x-xx");
    return true;
  }();
  (void)filled;
  return registry;
}

namespace {
// Fill the registry at start-up, before any thread but the main one exists.
[[maybe_unused]] const bool RegistryFilledAtStartUp = (CoderRegistry(), true);
} // namespace

void RegisterCoder(const TIdCoderClass& ACoderClass, uint8_t ACoderKind, uint8_t ACoderRank,
                   const std::string& AContentTypeName, const std::string& ATransferEncodingName) {
  // CoderRegistry fills itself on first use, so the standard entries come before this one even
  // when it is registered during static initialization.
  auto* item = static_cast<TIdCoderItem*>(CoderRegistry().Add());
  item->CoderClass = ACoderClass;
  item->CoderKind = ACoderKind;
  item->CoderRank = ACoderRank;
  item->ContentTypeName = AContentTypeName;
  item->TransferEncodingName = ATransferEncodingName;
}

// ---------------------------------------------------------------- CutLine

std::string CutLine(std::string& AText) {
  const size_t end = AText.find_first_of("\r\n");
  if (end == std::string::npos) {
    std::string line = std::move(AText);
    // A moved-from string has no guaranteed content, so it is cleared explicitly.
    AText.clear();
    return line;
  }
  // Only CR followed by LF counts as two: "a\r\nb" leaves "b", while "a\n\rb" leaves "\rb", whose
  // next line is empty.
  const size_t endLength =
      AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n' ? 2 : 1;
  std::string line = AText.substr(0, end);
  AText.erase(0, end + endLength);
  return line;
}
