// camsim: a stand-in for a network camera, for the demo and the tests.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/camsim/Server.h"

namespace {

// Index 0 is the read end that Serve waits on, index 1 the write end for the signal handler. It is
// at file scope because a signal handler gets no argument of its own to carry it. main fills it
// before installing the handler, so OnStop never writes to -1.
int StopPipe[2] = {-1, -1};

// Runs in signal context, so it sticks to write(), which is async-signal-safe; locks, stdio or
// touching a TServer here could deadlock. The byte's value does not matter, just that the read end
// becomes readable. A failed write is ignored because a handler has no way to report it.
void OnStop(int) {
  char Byte = 1;
  [[maybe_unused]] ssize_t Ignored = write(StopPipe[1], &Byte, 1);
}

void Usage(FILE* To) {
  std::fprintf(
      To,
      "usage: camsim [--bind ADDR] [--bind-count N] [--port N] [--fault NAME] [--log FILE]\n"
      "              [--auth basic|digest-md5|digest-sha256 --user USER --password PASS\n"
      "               [--nonce-uses N]] [--tls CERT KEY] [--path PATH] [--mjpeg FPS]\n"
      "              [--onvif [--onvif-clock-offset S]]\n"
      "\n"
      "A camera stand-in: answers GET /axis-cgi/jpg/image.cgi?resolution=4CIF with a\n"
      "704x576 JPEG showing the local time, a new picture every second.\n"
      "\n"
      "  --bind ADDR   dotted IPv4 address to listen on (default 127.0.0.1)\n"
      "  --bind-count N  be N cameras: listen on ADDR and the N-1 addresses after\n"
      "                it, each a camera of its own (loopback addresses only)\n"
      "  --port N      TCP port (default 80; 0 picks a free one)\n"
      "  --fault NAME  misbehave on every image request (see below)\n"
      "  --log FILE    write every request head, exactly as received, to FILE\n"
      "  --auth SCHEME the image asks for a login (401) with this scheme\n"
      "  --user USER, --password PASS  the login the camera accepts\n"
      "  --nonce-uses N  requests one Digest nonce serves before it is stale\n"
      "                (default 1000)\n"
      "  --tls CERT KEY  speak HTTPS only, with this certificate and key (PEM)\n"
      "  --path PATH   serve the picture at PATH instead (any query is accepted)\n"
      "  --mjpeg FPS   also serve an MJPEG stream (multipart/x-mixed-replace) of FPS\n"
      "                frames a second at /mjpg/video.mjpg\n"
      "  --onvif       be an ONVIF device too: POST /onvif/device_service answers\n"
      "                GetSystemDateAndTime, GetServices, GetCapabilities; the media\n"
      "                services answer GetProfiles and GetSnapshotUri (the picture\n"
      "                above); with --user and --password every call but the clock\n"
      "                needs that login as a WS-Security UsernameToken (digest)\n"
      "  --onvif-clock-offset S  the device's clock runs S seconds off (may be\n"
      "                negative); a token's time stamp must be near this clock\n"
      "  -h, --help    this text\n"
      "\n"
      "Faults:\n%s"
      "\n"
      "One request can ask for its own fault with the query parameter fault=NAME;\n"
      "GET /control/fault?mode=NAME[&count=N] sets the fault for the next N image\n"
      "requests (all of them without count; mode=none clears it).\n"
      "The first line on standard output is \"camsim listening on ADDR:PORT\".\n"
      "SIGINT or SIGTERM stops the server cleanly.\n",
      FaultHelp());
}

// Accepts a whole decimal string from 0 to 65535 and leaves Port unchanged on failure. "80x" fails
// because End stops at the x, and "" fails because End never moves. --bind-count and --mjpeg use
// it too, so they share the upper bound and must refuse 0 themselves.
bool ParsePort(const char* S, int& Port) {
  char* End = nullptr;
  // strtol reports overflow through errno but never clears it, so a value left by an earlier call
  // would make a good number look bad.
  errno = 0;
  long V = std::strtol(S, &End, 10);
  if (errno != 0 || End == S || *End != '\0' || V < 0 || V > 65535)
    return false;
  Port = static_cast<int>(V);
  return true;
}

// Count cameras on consecutive loopback addresses from Options.Bind, one
// server and thread each, one picture per second between them all.
int ServeMany(TServerOptions Options, int Count) {
  in_addr First{};
  if (inet_pton(AF_INET, Options.Bind.c_str(), &First) != 1 || (ntohl(First.s_addr) >> 24) != 127 ||
      ((ntohl(First.s_addr) + static_cast<uint32_t>(Count) - 1) >> 24) != 127) {
    std::fprintf(stderr, "camsim: --bind-count needs addresses inside 127.0.0.0/8\n");
    return 2;
  }
  // Declared before Servers, so it is destroyed after them; each server holds a pointer to it.
  TFrameCache Frames;
  Options.SharedFrames = &Frames;
  std::vector<std::unique_ptr<TServer>> Servers;
  // Every server listens before the first thread starts. If one address fails, the exception
  // leaves while no thread exists; unwinding past a joinable std::thread would end the process.
  // With port 0 each server gets its own port, hence one line of output per server.
  for (int i = 0; i < Count; ++i) {
    in_addr A{htonl(ntohl(First.s_addr) + static_cast<uint32_t>(i))};
    char Text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &A, Text, sizeof Text);
    TServerOptions One = Options;
    One.Bind = Text;
    Servers.push_back(std::make_unique<TServer>(One));
    Servers.back()->Listen();
    std::printf("camsim listening on %s:%d\n", Text, Servers.back()->Port());
  }
  std::fflush(stdout);
  // Every server watches the same stop pipe; nobody reads it, so all see it.
  std::vector<std::thread> Threads;
  // Each lambda refers to an element of Servers, so the vector must not grow or shrink until the
  // threads are joined.
  for (auto& S : Servers)
    Threads.emplace_back([&S] { S->Serve(StopPipe[0]); });
  for (std::thread& T : Threads)
    T.join();
  return 0;
}

} // namespace

// Returns 2 for a bad command line, 1 when setting up or serving fails, and 0 after --help or a
// normal stop. Options are parsed first, then the stop pipe and signal handlers are set up, and
// then one server runs on this thread or ServeMany runs several.
int main(int argc, char** argv) {
  TServerOptions Options;
  int BindCount = 1;
  for (int i = 1; i < argc; ++i) {
    std::string Arg = argv[i];
    std::string Value;
    bool HasValue = false;
    // Splits at the first "=", so "--port=8080" gives "--port" and "8080", and "--password=a=b"
    // keeps "a=b" whole.
    size_t Eq = Arg.find('=');
    if (Arg.rfind("--", 0) == 0 && Eq != std::string::npos) {
      Value = Arg.substr(Eq + 1);
      Arg = Arg.substr(0, Eq);
      HasValue = true;
    }
    // Gives the value after "=" or else consumes the next argument by advancing i, so call it once
    // per value wanted. The next argument is taken even when it starts with "--".
    auto Next = [&]() -> std::string {
      if (HasValue)
        return Value;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "camsim: %s needs a value\n", Arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (Arg == "-h" || Arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (Arg == "--bind") {
      Options.Bind = Next();
    } else if (Arg == "--bind-count") {
      std::string N = Next();
      if (!ParsePort(N.c_str(), BindCount) || BindCount < 1) {
        std::fprintf(stderr, "camsim: not a count of addresses: %s\n", N.c_str());
        return 2;
      }
    } else if (Arg == "--port") {
      std::string P = Next();
      if (!ParsePort(P.c_str(), Options.Port)) {
        std::fprintf(stderr, "camsim: not a port: %s\n", P.c_str());
        return 2;
      }
    } else if (Arg == "--fault") {
      std::string F = Next();
      auto Fault = ParseFault(F);
      if (!Fault) {
        std::fprintf(stderr, "camsim: unknown fault: %s\n", F.c_str());
        return 2;
      }
      Options.Fault = *Fault;
    } else if (Arg == "--log") {
      Options.LogFile = Next();
    } else if (Arg == "--auth") {
      std::string S = Next();
      auto Scheme = ParseLoginScheme(S);
      if (!Scheme) {
        std::fprintf(stderr, "camsim: unknown login scheme: %s\n", S.c_str());
        return 2;
      }
      Options.Login = *Scheme;
    } else if (Arg == "--user") {
      Options.User = Next();
    } else if (Arg == "--password") {
      Options.Password = Next();
    } else if (Arg == "--nonce-uses") {
      std::string N = Next();
      char* End = nullptr;
      Options.NonceUses = std::strtoll(N.c_str(), &End, 10);
      if (N.empty() || *End != '\0' || Options.NonceUses < 1) {
        std::fprintf(stderr, "camsim: not a count: %s\n", N.c_str());
        return 2;
      }
    } else if (Arg == "--path") {
      Options.ImagePath = Next();
      // The rfind from position 0 is a prefix test: any path that begins with the control path is
      // refused, not just the path itself.
      if (Options.ImagePath.empty() || Options.ImagePath[0] != '/' ||
          Options.ImagePath.rfind(CamsimLimits::ControlPath, 0) == 0) {
        std::fprintf(stderr, "camsim: --path needs a path that starts with / (not %s)\n",
                     CamsimLimits::ControlPath);
        return 2;
      }
    } else if (Arg == "--mjpeg") {
      std::string N = Next();
      // 0 means no stream in TServerOptions, but it is refused here; leaving the option out is how
      // to get none.
      if (!ParsePort(N.c_str(), Options.MjpegFps) || Options.MjpegFps < 1 ||
          Options.MjpegFps > CamsimLimits::MaxMjpegFps) {
        std::fprintf(stderr, "camsim: not a frame rate (1..%d): %s\n", CamsimLimits::MaxMjpegFps,
                     N.c_str());
        return 2;
      }
    } else if (Arg == "--onvif" && !HasValue) {
      Options.Onvif = true;
    } else if (Arg == "--onvif-clock-offset") {
      std::string N = Next();
      char* End = nullptr;
      errno = 0;
      Options.OnvifClockOffsetSecs = std::strtoll(N.c_str(), &End, 10);
      // The empty check matters because strtoll turns "" into 0 with End at the terminator, which
      // would pass as a valid offset.
      if (N.empty() || *End != '\0' || errno != 0 || Options.OnvifClockOffsetSecs > 1000000000 ||
          Options.OnvifClockOffsetSecs < -1000000000) {
        std::fprintf(stderr, "camsim: not a number of seconds: %s\n", N.c_str());
        return 2;
      }
    } else if (Arg == "--tls" && !HasValue) {
      Options.TlsCert = Next();
      Options.TlsKey = Next();
    } else {
      // Prints argv[i] because Arg may have lost its "=value" part by now.
      std::fprintf(stderr, "camsim: unknown option: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }

  // Checked after the loop so that --auth and --user can come in either order.
  if (Options.Login != TLoginScheme::None && Options.User.empty()) {
    std::fprintf(stderr, "camsim: --auth needs --user\n");
    return 2;
  }

  // Without this, writing to a connection the client has closed would kill the whole process; now
  // the write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (pipe2(StopPipe, O_CLOEXEC) != 0) {
    std::perror("camsim: pipe");
    return 1;
  }
  struct sigaction Action {};
  Action.sa_handler = OnStop;
  sigemptyset(&Action.sa_mask);
  // Interrupted system calls that can be restarted carry on after the handler, since the stop is
  // announced through the pipe and not through EINTR.
  Action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);

  try {
    if (BindCount > 1)
      return ServeMany(Options, BindCount);
    TServer Server(Options);
    Server.Listen();
    // Port() gives the port really bound, which differs from Options.Port when that is 0. The
    // flush matters when output goes to a pipe or file: the line would otherwise sit in the buffer
    // while Serve blocks.
    std::printf("camsim listening on %s:%d\n", Options.Bind.c_str(), Server.Port());
    std::fflush(stdout);
    Server.Serve(StopPipe[0]);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "camsim: %s\n", E.what());
    return 1;
  }
  return 0;
}
