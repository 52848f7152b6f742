/*
 * Keeps a snapshot target pointed at the URL an ONVIF device names. PrepareCycle, meant to run
 * before a fetch, gets the URL from URLForCycle, which asks the device through Discover when none
 * is known or fetches keep failing, and sets it on the target if it changed. CycleDone reports the
 * outcome afterwards; its failure count is what leads to a new discovery.
 */
#include "recorder/OnvifSource.h"

#include <chrono>

#include "recorder/RecorderLimits.h"
#include "recorder/SnapshotSource.h"
#include "ssl/IdTLSIntercept.h"

std::string ShownSnapshotURL(const std::string& AURL) {
  std::string URL = AURL;
  const size_t Sep = URL.find("://");
  const size_t AuthorityStart = Sep == std::string::npos ? 0 : Sep + 3;
  const size_t AuthorityEnd = URL.find_first_of("/?#", AuthorityStart);
  const size_t At = URL.rfind('@', AuthorityEnd == std::string::npos ? URL.size() : AuthorityEnd);
  if (Sep != std::string::npos && At != std::string::npos && At >= AuthorityStart)
    URL.erase(AuthorityStart, At + 1 - AuthorityStart);
  return HideURLSecrets(URL);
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
    // The client gets a plain pointer; FTls keeps the ownership.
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
  // Noted before the attempt, so a failed one also waits for the retry time, and the failure count
  // starts anew instead of asking again in every cycle.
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
    // Drops a connection that may be left in mid-exchange; an error in closing it changes nothing.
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
    // The result is ignored on purpose: after a failed discovery the old URL is used further.
    Discover();
  }
  return FURL;
}

void TOnvifSource::PrepareCycle() {
  TSnapshotSource& Target = FSettings.Target != nullptr ? *FSettings.Target : SnapshotSource;
  const std::string URL = URLForCycle();
  // An emptied target is filled again even when the URL is the same.
  if (URL == FApplied && !Target.Empty())
    return;
  TSnapshotURL Parsed;
  std::string Error;
  if (!ParseSnapshotURL(URL, Parsed, Error))
    throw EOnvifError("The snapshot URI the ONVIF device names cannot be fetched: " + Error, true);
  if (Parsed.Https && !FSettings.TlsSnapshots)
    throw EOnvifError("The ONVIF device names an https:// snapshot (" + ShownSnapshotURL(URL) +
                          "); start the recorder with --https to fetch it",
                      true);
  Target.Set(Parsed);
  // Set last, so a URL refused above is checked and reported again in the next cycle.
  FApplied = URL;
}

void TOnvifSource::CycleDone(bool AStored) {
  // One stored snapshot clears the count; only failures in a row add up.
  FFailuresInRow = AStored ? 0 : FFailuresInRow + 1;
}
