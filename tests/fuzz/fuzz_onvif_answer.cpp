// A device's SOAP answer as the ONVIF discovery reads it: the XML reader with
// its bounds, the envelope and fault, and every value discovery takes out.
//
// Input: the answer's bytes. Checked beyond crashes: an accepted answer is
// never nested deeper than the bound, and a fault is never also a response.
#include <cstdint>
#include <string>
#include <string_view>

#include "recorder/OnvifAnswer.h"
#include "recorder/RecorderLimits.h"
#include "tests/fuzz/support/FuzzCheck.h"

namespace {

int Depth(const TXmlElement& AElement) {
  int Deepest = 0;
  for (const TXmlElement& C : AElement.Children) {
    const int D = Depth(C);
    if (D > Deepest)
      Deepest = D;
  }
  return Deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Bytes(reinterpret_cast<const char*>(AData), ASize);
  TOnvifAnswer Answer;
  try {
    Answer = ReadOnvifAnswer(Bytes);
  } catch (const EOnvifAnswerInvalid&) {
    return 0;
  }
  if (Answer.Fault) {
    FUZZ_FAIL_IF(!Answer.Response.Name.empty() || !Answer.Response.Children.empty());
    (void)Answer.FaultText();
    return 0;
  }
  // The envelope and its body are two levels above the response.
  FUZZ_FAIL_IF(Depth(Answer.Response) > RecorderLimits::MaxOnvifElementDepth - 2);
  int64_t Clock = 0;
  (void)ReadDeviceClock(Answer.Response, Clock);
  (void)ReadServices(Answer.Response);
  (void)ReadMediaXAddr(Answer.Response);
  (void)ReadProfileTokens(Answer.Response);
  (void)ReadSnapshotUri(Answer.Response);
  return 0;
}
