// URL splitting and the resolution of a redirect's Location.
//
// Input: a base URL line, then the Location (or, for the split alone, the
// whole input). Checked beyond crashes: against an http(s) base a resolved
// Location is absolute, so resolving it again gives it back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/IdHTTP.h"
#include "http/IdURI.h"
#include "tests/fuzz/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  try {
    std::string scheme, host, dir, resource, port, fragment;
    TIdURI::SplitURL(text, scheme, host, dir, resource, port, fragment);
    TIdURI uri(text);
  } catch (const Exception&) {
  }

  const size_t nl = text.find('\n');
  const std::string base =
      nl == std::string::npos ? "http://127.0.0.1:8080/cam/a/snap.jpg?x=1" : text.substr(0, nl);
  const std::string location = nl == std::string::npos ? text : text.substr(nl + 1);
  std::string resolved;
  try {
    resolved = ResolveLocation(base, location);
  } catch (const Exception&) {
    return 0;
  }
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return 0;
  bool refused = false;
  std::string again;
  try {
    again = ResolveLocation(base, resolved);
  } catch (const Exception&) {
    refused = true;
  }
  FUZZ_FAIL_IF(refused || again != resolved);
  return 0;
}
