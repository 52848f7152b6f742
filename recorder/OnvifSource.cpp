#include "recorder/OnvifSource.h"

#include <chrono>

#include "recorder/RecorderLimits.h"
#include "ssl/IdTLSIntercept.h"

namespace {

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return S;
}

bool IsSecretKey(const std::string& AKey) {
  static const char* const Secrets[] = {"password", "passwd",    "pass",      "pwd",     "pw",
                                        "token",    "key",       "apikey",    "api_key", "auth",
                                        "sig",      "signature", "secret",    "usr",     "user",
                                        "username", "login",     "credential"};
  const std::string Key = Lower(AKey);
  for (const char* S : Secrets)
    if (Key == S)
      return true;
  return false;
}

} // namespace

std::string ShownSnapshotURL(const std::string& AURL) {
  std::string URL = AURL;
  const size_t Sep = URL.find("://");
  const size_t AuthorityStart = Sep == std::string::npos ? 0 : Sep + 3;
  const size_t AuthorityEnd = URL.find_first_of("/?#", AuthorityStart);
  const size_t At = URL.rfind('@', AuthorityEnd == std::string::npos ? URL.size() : AuthorityEnd);
  if (Sep != std::string::npos && At != std::string::npos && At >= AuthorityStart)
    URL.erase(AuthorityStart, At + 1 - AuthorityStart);
  const size_t Query = URL.find('?');
  if (Query == std::string::npos)
    return URL;
  const size_t Fragment = URL.find('#', Query);
  std::string Out = URL.substr(0, Query + 1);
  const std::string Pairs = URL.substr(
      Query + 1, Fragment == std::string::npos ? std::string::npos : Fragment - Query - 1);
  size_t Pos = 0;
  while (Pos <= Pairs.size()) {
    const size_t Amp = Pairs.find('&', Pos);
    const std::string Pair =
        Pairs.substr(Pos, Amp == std::string::npos ? std::string::npos : Amp - Pos);
    const size_t Eq = Pair.find('=');
    if (Eq != std::string::npos && IsSecretKey(Pair.substr(0, Eq)))
      Out += Pair.substr(0, Eq + 1) + "***";
    else
      Out += Pair;
    if (Amp == std::string::npos)
      break;
    Out += '&';
    Pos = Amp + 1;
  }
  if (Fragment != std::string::npos)
    Out += URL.substr(Fragment);
  return Out;
}

TOnvifSource::TOnvifSource(TSettings ASettings)
    : FSettings(std::move(ASettings)), FHttp(std::make_unique<TIdHTTP>(nullptr)) {
  FHttp->ConnectTimeout = RecorderLimits::ConnectTimeoutMs;
  FHttp->ReadTimeout = RecorderLimits::ReadTimeoutMs;
  if (FSettings.DeviceURL.rfind("https://", 0) == 0) {
    auto Tls = std::make_unique<TIdTLSIntercept>(nullptr);
    Tls->CAFile = FSettings.CAFile;
    Tls->PinnedPublicKey = FSettings.PinnedPublicKey;
    Tls->Insecure = FSettings.Insecure;
    FHttp->SetIntercept(Tls.get());
    FTls = std::move(Tls);
  }
  FClient = std::make_unique<TOnvifClient>(*FHttp);
  FClient->User = FSettings.User;
  FClient->Password = FSettings.Password;
  FClient->ProfileToken = FSettings.ProfileToken;
  FClient->TimeoutMs = RecorderLimits::OnvifDiscoveryTimeoutMs;
}

TOnvifSource::~TOnvifSource() {
  // The client closes its connection through the intercept: it goes first.
  FClient.reset();
  FHttp.reset();
  FTls.reset();
}

double TOnvifSource::Now() const {
  if (Clock)
    return Clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool TOnvifSource::Discover() {
  FAsked = true;
  FLastAsked = Now();
  FFailuresInRow = 0;
  try {
    const std::string Found = FClient->SnapshotURI(FSettings.DeviceURL);
    FReason.clear();
    const bool Changed = Found != FURL;
    FURL = Found;
    if (Changed && OnFound)
      OnFound(FURL);
    return true;
  } catch (const EOnvifError& E) {
    FReason = E.Message;
  } catch (const std::exception& E) {
    FReason = std::string("ONVIF: ") + E.what();
  }
  // The device could not be reached or did not say: the last URL it gave
  // stays until it says otherwise.
  try {
    FHttp->CloseConnection();
  } catch (...) {
  }
  return false;
}

std::string TOnvifSource::URLForCycle() {
  if (FURL.empty()) {
    if (!FAsked || Now() - FLastAsked >= RecorderLimits::OnvifRetrySecs)
      Discover();
    if (FURL.empty())
      throw EOnvifError("No snapshot URI from the ONVIF device (asked again every " +
                            std::to_string(RecorderLimits::OnvifRetrySecs) + " s): " + FReason,
                        true);
  } else if (FFailuresInRow >= RecorderLimits::OnvifRediscoverAfterFailures) {
    Discover();
  }
  return FURL;
}

void TOnvifSource::CycleDone(bool AStored) {
  FFailuresInRow = AStored ? 0 : FFailuresInRow + 1;
}
