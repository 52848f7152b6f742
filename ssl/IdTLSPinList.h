// The --pinnedpubkey text, "sha256//BASE64[;sha256//BASE64...]", read the same
// way by every secure channel; only the Base64 decoding is the platform's.
#pragma once

#include <string>
#include <vector>

#include "ssl/IdTLSIntercept.h"
#include "ssl/IdTLSLimits.h"

// The pins of AText as raw digests. ADecode(text, digest) turns the Base64
// after "sha256//" into the digest of IdTLSPinDigestBytes, or returns false.
template <class TDecode>
std::vector<std::string> IdParsePinList(const std::string& AText, TDecode ADecode) {
  static const std::string prefix = "sha256//";
  std::vector<std::string> pins;
  size_t start = 0;
  while (start <= AText.size()) {
    size_t end = AText.find(';', start);
    if (end == std::string::npos)
      end = AText.size();
    const std::string piece = AText.substr(start, end - start);
    start = end + 1;
    const size_t first = piece.find_first_not_of(" \t");
    if (first == std::string::npos)
      continue;
    const std::string item = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    const std::string text = item.substr(std::min(prefix.size(), item.size()));
    // Base64 of 32 bytes is 43 characters and one '='.
    const bool shaped = item.compare(0, prefix.size(), prefix) == 0 &&
                        text.size() == IdTLSPinTextLength && text.back() == '=' &&
                        text[text.size() - 2] != '=';
    std::string digest;
    if (!shaped || !ADecode(text, digest) || digest.size() != IdTLSPinDigestBytes)
      throw EIdTLSSettingError("Pinned public key is not sha256//BASE64: " + item);
    pins.push_back(std::move(digest));
  }
  if (pins.empty())
    throw EIdTLSSettingError("Pinned public key is empty");
  return pins;
}
