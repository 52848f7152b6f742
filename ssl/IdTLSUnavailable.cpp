// Windows builds have no TLS library to run the channel over: the intercept
// exists, so programs build and take their options the same way, but any use
// fails with one clear error before anything is sent.
#ifdef _WIN32

#include "ssl/IdTLSIntercept.h"

namespace {

constexpr const char* RSTLSUnavailable = "HTTPS is not available in this build (no TLS library).";

[[noreturn]] void Unavailable() {
  throw EIdTLSSettingError(RSTLSUnavailable);
}

} // namespace

TIdTLSIntercept::TIdTLSIntercept(TComponent* AOwner) : TIdSSLConnectionIntercept(AOwner) {}

TIdTLSIntercept::~TIdTLSIntercept() = default;

std::vector<std::string> TIdTLSIntercept::ParsePins(const std::string&) {
  Unavailable();
}

void TIdTLSIntercept::HookConnect(TIdSocketHandle*) {
  Unavailable();
}

void TIdTLSIntercept::HookDisconnect() {}

int32_t TIdTLSIntercept::HookReceive(void*, int32_t) {
  Unavailable();
}

int32_t TIdTLSIntercept::HookSend(const void*, int32_t) {
  Unavailable();
}

bool TIdTLSIntercept::HasPendingInput() {
  return false;
}

#endif // _WIN32
