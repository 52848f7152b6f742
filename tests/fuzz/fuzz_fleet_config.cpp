// A configuration file of `recorder --config` as the recorder reads it at
// start and on every reload: sections, keys, merged defaults and every value
// checked as the command line checks it.
//
// Input: the file's bytes. Checked beyond crashes: a refused file leaves the
// configuration as it was and names the file in its reason; a taken one has
// at least one camera, each with a name fit for a folder, no two alike
// without regard to case.
#include <cctype>
#include <cstdint>
#include <set>
#include <string>

#include "recorder/FleetConfig.h"
#include "tests/fuzz/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);
  TFleetConfig Config;
  Config.Store = "unchanged";
  std::string Error;
  if (!ParseFleetConfig(Text, "f.conf", Config, Error)) {
    FUZZ_FAIL_IF(Config.Store != "unchanged" || !Config.Cameras.empty());
    FUZZ_FAIL_IF(Error.rfind("f.conf:", 0) != 0);
    return 0;
  }
  FUZZ_FAIL_IF(Config.Cameras.empty());
  std::set<std::string> Names;
  for (const TFleetCamera& Camera : Config.Cameras) {
    FUZZ_FAIL_IF(!IsCameraName(Camera.Name));
    std::string Lower = Camera.Name;
    for (char& C : Lower)
      C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    FUZZ_FAIL_IF(!Names.insert(Lower).second);
    FUZZ_FAIL_IF(Camera.Line < 1);
  }
  return 0;
}
