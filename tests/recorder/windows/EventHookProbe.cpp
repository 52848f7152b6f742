// Stands in for a user's --on-event program in the Windows tests: appends its
// argument count, its argument and the event's variables as one line to the
// file PROBE_OUT names, then does what PROBE_MODE says: "fail" (a line on
// standard error, exit status 3), "hang" (sleeps 30 s), anything else exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const char* Var(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

} // namespace

int main(int argc, char** argv) {
  if (std::FILE* Out = std::fopen(Var("PROBE_OUT"), "ab")) {
    std::fprintf(Out, "%d|%s|%s|%s|%s|%s|%s\n", argc - 1, argc > 1 ? argv[1] : "",
                 Var("NETCAM_EVENT"), Var("NETCAM_CAMERA"), Var("NETCAM_SINCE"),
                 Var("NETCAM_MESSAGE"), Var("NETCAM_PICTURE"));
    std::fclose(Out);
  }
  const std::string Mode = Var("PROBE_MODE");
  if (Mode == "fail") {
    std::fputs("boom\n", stderr);
    return 3;
  }
  if (Mode == "hang")
    std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
