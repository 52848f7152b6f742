// A whole HTTP answer: the client asks a loopback peer, which answers with the
// input and closes.
//
// Input: a byte of choices (bit 0: body into a file stream instead of memory;
// bit 1: HEAD instead of GET; bit 2: HTTP/1.0; bit 3: follow redirects, which
// are sent back to the same peer; bit 4: POST), then the answer's bytes.
// Checked beyond crashes: the body never holds more bytes than the peer sent,
// and a file stream holds exactly what the client wrote to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "http/IdHTTP.h"
#include "tests/fuzz/support/FuzzCheck.h"
#include "tests/fuzz/support/InputReader.h"
#include "tests/fuzz/support/LoopbackPeer.h"

namespace {

// Waits are bounded so an answer the client wrongly waits on ends the run
// quickly; the peer's close normally ends every read before this.
constexpr int32_t kReadTimeoutMs = 250;
constexpr int32_t kConnectTimeoutMs = 1000;
// Every redirect comes back to the same answer: a few show the path.
constexpr int32_t kRedirectMaximum = 2;

// In the working folder (bench/fuzz.sh runs each target in a scratch folder),
// so the file of a run that crashed stays with its crash input.
std::string BodyFile() {
  static const std::string name = "netcam-fuzz-http-" + std::to_string(::getpid()) + ".body";
  return name;
}

// The Location's path and query on the loopback peer: a redirect never
// leaves the machine, whatever host the answer names.
std::string OnThePeer(const std::string& APeerBase, const std::string& ALocation) {
  const size_t scheme = ALocation.find("://");
  const size_t path = ALocation.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return APeerBase + (path == std::string::npos ? "/" : ALocation.substr(path));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::SharedPeer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzzsupport::InputReader in(AData, ASize);
  const uint8_t flags = in.Byte();
  const bool toFile = (flags & 1) != 0;
  const bool head = (flags & 2) != 0;
  const std::string answer = in.Rest();

  fuzzsupport::LoopbackPeer& peer = fuzzsupport::SharedPeer();
  peer.SetAnswer(answer);
  const std::string peerBase = "http://127.0.0.1:" + std::to_string(peer.Port());
  const std::string url = peerBase + "/snap.jpg";

  std::unique_ptr<TStream> body;
  int64_t written = 0;
  {
    TIdHTTP http(nullptr);
    http.ReadTimeout = kReadTimeoutMs;
    http.ConnectTimeout = kConnectTimeoutMs;
    http.ProtocolVersion = (flags & 4) != 0 ? pv1_0 : pv1_1;
    if ((flags & 8) != 0) {
      http.HandleRedirects = true;
      http.RedirectMaximum = kRedirectMaximum;
      http.OnRedirect = [&](TObject*, std::string& ADest, int32_t&, bool&) {
        ADest = OnThePeer(peerBase, ADest);
      };
    }
    if (toFile)
      body = std::make_unique<TFileStream>(BodyFile(), fmCreate);
    else
      body = std::make_unique<TMemoryStream>();
    try {
      if ((flags & 16) != 0) {
        TStringList form;
        form.Add("shot=1");
        http.Post(url, form, body.get());
      } else if (head) {
        http.Head(url);
      } else {
        http.GetToStream(url, body.get());
      }
    } catch (const Exception&) {
      // A refused or broken answer is a correct outcome.
    }
    written = body->Size();
  }
  FUZZ_FAIL_IF(written < 0 || static_cast<uint64_t>(written) > answer.size());
  if (toFile) {
    body.reset();
    struct stat st {};
    FUZZ_FAIL_IF(::stat(BodyFile().c_str(), &st) != 0 || st.st_size != written);
    ::unlink(BodyFile().c_str());
  }
  return 0;
}
