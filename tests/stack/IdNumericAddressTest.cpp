// Short numeric IPv4 forms: read as the address they stand for, never looked up.
#include <gtest/gtest.h>

#include <string>

#include "stack/IdStack.h"

namespace {

TEST(NumericIPv4, ShortFormsAreTheAddressTheyStandFor) {
  const struct {
    const char* Text;
    // A leading 0x means hexadecimal and a leading 0 octal, so "0177" is 127 and "08.1" is refused
    // because 8 is no octal digit.
    const char* Address; // empty: no numeric address
  } Cases[] = {
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"10.65535", "10.0.255.255"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", ""},
      {"127.0.0.256", ""},
      {"256.1", ""},
      {"1.16777216", ""},
      {"1.2.3.4.5", ""},
      {"127.1.", ""},
      {".1", ""},
      {"1..1", ""},
      {"08.1", ""},
      {"0x", ""},
      {"0xg.1", ""},
      {"camera.test", ""},
      {"127.1a", ""},
      {"", ""},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(TIdStack::NumericIPv4(Case.Text), Case.Address) << Case.Text;
  }
}

TEST(NumericIPv4, ConnectTargetIsReadWithoutALookup) {
  auto Stack = TIdStack::CreatePlatformStack();
  EXPECT_EQ(Stack->HostToAddress("127.1"), "127.0.0.1");
  EXPECT_EQ(Stack->HostToAddress("2130706433"), "127.0.0.1");
}

} // namespace
