// The ways the simulated camera can misbehave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum TFaultKind : uint8_t {
  fkNone,     // a normal answer
  fkStatus,   // an error status (Value: the code) with a short text body
  fkDelay,    // a normal answer after Value milliseconds
  fkSilent,   // read the request, never answer, keep the connection open
  fkCut,      // state the full length, send half the body, close
  fkChunked,  // the body in chunked transfer coding
  fkHttp10,   // an HTTP/1.0 answer without length, body until close
  fkClose,    // a normal answer with "Connection: close", then close
  fkEndless,  // a body without length that never ends
  fkGarbage,  // a status line whose code is not a number, then close
  fkReset,    // read the request, then reset the connection
  fkRedirect, // 302 with a Location header
  fkEmpty,    // 200 with an empty body
  fkBig,      // 200 with a stated and sent body of Value bytes
  fkTrickle,  // the full length stated, then one byte of the body every Value ms
  fkHtml200,  // 200 with a login page in HTML instead of a picture
  fkJson200,  // 200 with an error in JSON instead of a picture
  fkCutJpeg,  // 200 with a picture cut short, framed as if whole
  fkFrozen,   // the same picture every time, the one of the fault's first use
};

struct TFault {
  TFaultKind Kind = fkNone;
  int64_t Value = 0;
};

// "none", "401" (any code 100..599), "status=NNN", "delay=MS", "silent",
// "cut", "chunked", "http10", "close", "endless", "garbage", "reset",
// "redirect", "empty", "big=BYTES", "trickle=MS", "html200", "json200",
// "cut-jpeg", "frozen". Nothing for an unknown name.
std::optional<TFault> ParseFault(const std::string& Text);

// The names, one line each with what they do, for the usage text.
const char* FaultHelp();
