// How a fuzz target takes its input apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Reads the input front to back: single bytes for choices, then the rest.
class InputReader {
public:
  InputReader(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}
  // The next byte, 0 once the input is used up.
  uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  // Up to ACount next bytes as text.
  std::string Text(size_t ACount) {
    const size_t n = std::min(ACount, FSize - FPos);
    std::string s(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n;
    return s;
  }
  std::string Rest() { return Text(FSize - FPos); }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

} // namespace fuzzsupport
