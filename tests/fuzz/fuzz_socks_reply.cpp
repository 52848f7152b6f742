// The SOCKS 4, 4A and 5 client handshakes and numbered replies, against a
// loopback peer that answers with the input and closes.
//
// Input: a byte of choices (0 to 3: SOCKS 4, 4A, 5, 5 with a login, then
// the replies read after the connect; 4 and up: no proxy, numbered replies
// only), then the peer's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/support/FuzzCheck.h"
#include "tests/fuzz/support/InputReader.h"
#include "tests/fuzz/support/LoopbackPeer.h"
#include "transport/IdSocks.h"
#include "transport/IdTCPClient.h"

namespace {

constexpr int32_t kReadTimeoutMs = 250;
constexpr int32_t kConnectTimeoutMs = 1000;
// Replies read after the connect; the peer's close ends them sooner.
constexpr int kMaxReplies = 8;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::SharedPeer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzzsupport::InputReader in(AData, ASize);
  const uint8_t choice = in.Byte() % 8;
  fuzzsupport::LoopbackPeer& peer = fuzzsupport::SharedPeer();
  peer.SetAnswer(in.Rest());

  TIdTCPClient client(nullptr);
  client.ReadTimeout = kReadTimeoutMs;
  client.ConnectTimeout = kConnectTimeoutMs;
  if (choice < 4) {
    TSocksInfo* socks = client.SocksInfo();
    socks->Host = "127.0.0.1";
    socks->Port = peer.Port();
    socks->UserID = "cam";
    switch (choice) {
    case 0: socks->Version = svSocks4; break;
    case 1: socks->Version = svSocks4A; break;
    case 2: socks->Version = svSocks5; break;
    default:
      socks->Version = svSocks5;
      socks->Authentication = saUsernamePassword;
      socks->Password = "secret";
      break;
    }
    // SOCKS 4 sends an address (resolved here, no lookup); the others a name
    // that never resolves, so nothing leaves the loopback.
    client.Host = choice == 0 ? "127.0.0.5" : "camera.invalid";
    client.Port = 80;
  } else {
    client.Host = "127.0.0.1";
    client.Port = peer.Port();
  }
  try {
    client.OpenConnection();
    const TIdReplyCodes allowed = choice % 2 == 0 ? TIdReplyCodes{} : TIdReplyCodes{200, 250};
    for (int i = 0; i < kMaxReplies; ++i) {
      const int16_t code = client.ReadReply(allowed);
      // Three characters read as a signed decimal number: "-99" is the least.
      FUZZ_FAIL_IF(code < -99 || code > 999);
    }
  } catch (const Exception&) {
    // Refusals, broken replies and the peer's close are correct outcomes.
  }
  return 0;
}
