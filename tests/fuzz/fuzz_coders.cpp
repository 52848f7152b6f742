// Base64, UU and XX coders.
//
// Input: a byte choosing the coder (and line breaks or a coding table), a byte
// for the buffer size, a byte for the size of the pieces the text is handed
// over in, then the text.
// Checked beyond crashes:
// - decoding anything gives the same data, notices and verdict whatever the
//   buffer size and however the input is cut;
// - encoding then decoding gives the text back, and the Base64 encoding does
//   not depend on the buffer or the cuts either.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/IdCoder3To4.h"
#include "tests/fuzz/support/FuzzCheck.h"
#include "tests/fuzz/support/InputReader.h"

namespace {

enum Kind { kBase64, kUU, kXX };

std::unique_ptr<TIdCoder> MakeDecoder(Kind AKind) {
  switch (AKind) {
  case kBase64: return std::make_unique<TIdBase64Decoder>(nullptr);
  case kUU: return std::make_unique<TIdUUDecoder>(nullptr);
  case kXX: return std::make_unique<TIdXXDecoder>(nullptr);
  }
  std::abort();
}

std::unique_ptr<TIdCoder> MakeEncoder(Kind AKind) {
  switch (AKind) {
  case kBase64: return std::make_unique<TIdBase64Encoder>(nullptr);
  case kUU: return std::make_unique<TIdUUEncoder>(nullptr);
  case kXX: return std::make_unique<TIdXXEncoder>(nullptr);
  }
  std::abort();
}

// Everything a coder gave: data runs and notices in order, adjacent data joined.
struct Outcome {
  bool Failed = false;
  std::vector<std::pair<bool, std::string>> Items; // (is notice, text)
  std::string FileName;
  bool HasError = false;
  std::string Errors;

  std::string Data() const {
    std::string all;
    for (const auto& [notice, text] : Items)
      if (!notice)
        all += text;
    return all;
  }
  bool operator==(const Outcome&) const = default;
};

void Collect(Outcome& AOut, std::string AEntry) {
  if (AEntry.empty())
    return;
  const bool notice = !AEntry.starts_with("0;");
  std::string text = notice ? std::move(AEntry) : AEntry.substr(2);
  if (!notice && !AOut.Items.empty() && !AOut.Items.back().first)
    AOut.Items.back().second += text;
  else if (notice || !text.empty())
    AOut.Items.emplace_back(notice, std::move(text));
}

void Drain(TIdCoder& ACoder, Outcome& AOut, std::string AFirst) {
  Collect(AOut, std::move(AFirst));
  for (std::string e = ACoder.TakeNextOutput(); !e.empty(); e = ACoder.TakeNextOutput())
    Collect(AOut, std::move(e));
}

// ABufferSize 0 keeps the coder's own; APiece 0 hands the text over whole.
Outcome Run(TIdCoder& ACoder, std::string_view AText, int32_t ABufferSize, size_t APiece) {
  Outcome out;
  if (ABufferSize > 0)
    ACoder.ResizeBuffer(ABufferSize);
  try {
    const size_t piece = APiece == 0 ? AText.size() : APiece;
    for (size_t at = 0; at < AText.size(); at += piece)
      Drain(ACoder, out, ACoder.CodeText(AText.substr(at, piece)));
    Drain(ACoder, out, ACoder.FinishInput());
  } catch (const Exception&) {
    out.Failed = true;
    out.Items.clear();
  }
  if (auto* uu = dynamic_cast<TIdUUDecoder*>(&ACoder)) {
    out.FileName = uu->CodedFileName;
    out.HasError = uu->HasError();
    out.Errors = uu->ErrorList()->Text();
  }
  return out;
}

void DecodeAnything(Kind AKind, const std::string& AText, int32_t ABufferSize, size_t APiece) {
  const Outcome whole = Run(*MakeDecoder(AKind), AText, 0, 0);
  const Outcome cut = Run(*MakeDecoder(AKind), AText, ABufferSize, APiece);
  FUZZ_FAIL_IF(whole != cut);
}

void RoundTrip(Kind AKind, uint8_t AFlags, const std::string& AText, int32_t ABufferSize,
               size_t APiece) {
  std::unique_ptr<TIdCoder> encoder = MakeEncoder(AKind);
  if (auto* uu = dynamic_cast<TIdUUEncoder*>(encoder.get())) {
    uu->IncludeTable = (AFlags & 1) != 0;
    uu->CodedFileName = "snap.jpg";
  } else {
    encoder->AppendLineBreak = (AFlags & 1) != 0;
  }
  const Outcome encoded = Run(*encoder, AText, ABufferSize, APiece);
  FUZZ_FAIL_IF(encoded.Failed);
  FUZZ_FAIL_IF(AKind == kBase64 && !encoder->AppendLineBreak &&
               encoded.Data() != EncodeBase64(AText));
  const Outcome decoded = Run(*MakeDecoder(AKind), encoded.Data(), 0, 0);
  FUZZ_FAIL_IF(decoded.Failed || decoded.Data() != AText || decoded.HasError);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzzsupport::InputReader in(AData, ASize);
  const uint8_t choice = in.Byte();
  const Kind kind = static_cast<Kind>(choice % 3);
  const uint8_t flags = static_cast<uint8_t>(choice / 3);
  const int32_t bufferSize = IdCoderMinBufferSize + in.Byte();
  const size_t piece = in.Byte();
  const std::string text = in.Rest();
  DecodeAnything(kind, text, bufferSize, piece);
  RoundTrip(kind, flags, text, bufferSize, piece);
  return 0;
}
