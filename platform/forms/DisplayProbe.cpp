// Whether the display the environment names can really be opened. Qt's
// window platform aborts the whole process when it cannot connect, so a
// DISPLAY left behind by a dead ssh forward (or one that points outside a
// private network namespace) must be found out before Qt is asked.
#include "platform/forms/Backend.h"

#ifdef _WIN32

#include <string>

#include "platform/rtl/WindowsHeaders.h"

// A service or a scheduled task runs on a window station no one sees (a box
// there would wait for a click that never comes), and Wine without a display
// makes no window at all. Either is found before the first form, so the
// program runs without its window and says why instead of ending silently.
forms_detail::TDisplay forms_detail::ProbeDisplay() {
  TDisplay Result{true, true, "", ""};
  USEROBJECTFLAGS Flags{};
  if (HWINSTA Station = GetProcessWindowStation();
      Station != nullptr &&
      GetUserObjectInformationW(Station, UOI_FLAGS, &Flags, sizeof Flags, nullptr) != FALSE &&
      (Flags.dwFlags & WSF_VISIBLE) == 0) {
    Result.Opens = false;
    Result.Problem = "no desktop that a user sees (a service or a background task)";
    return Result;
  }
  HWND Probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (Probe == nullptr) {
    Result.Opens = false;
    const DWORD Error = GetLastError();
    Result.Problem = "no window can be made on this desktop";
    if (Error != 0)
      Result.Problem += " (error " + std::to_string(Error) + ")";
    return Result;
  }
  DestroyWindow(Probe);
  return Result;
}

#else

#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Env(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value == nullptr ? std::string() : std::string(Value);
}

// The X connection library comes with the window platform; loading it at run
// time keeps it out of the build. Without it Qt could not open X either.
bool XDisplayOpens(const std::string& Name) {
  void* Lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (Lib == nullptr)
    return false;
  using TConnect = void* (*)(const char*, int*);
  using THasError = int (*)(void*);
  using TDisconnect = void (*)(void*);
  auto Connect = reinterpret_cast<TConnect>(dlsym(Lib, "xcb_connect"));
  auto HasError = reinterpret_cast<THasError>(dlsym(Lib, "xcb_connection_has_error"));
  auto Disconnect = reinterpret_cast<TDisconnect>(dlsym(Lib, "xcb_disconnect"));
  bool Opens = false;
  if (Connect != nullptr && HasError != nullptr && Disconnect != nullptr) {
    // Even a failed connect gives an object to free.
    void* Connection = Connect(Name.c_str(), nullptr);
    Opens = Connection != nullptr && HasError(Connection) == 0;
    if (Connection != nullptr)
      Disconnect(Connection);
  }
  dlclose(Lib);
  return Opens;
}

bool WaylandDisplayOpens(const std::string& Name) {
  std::string Path = Name;
  if (Path.empty() || Path[0] != '/') {
    const std::string Runtime = Env("XDG_RUNTIME_DIR");
    if (Runtime.empty())
      return false;
    Path = Runtime + "/" + Name;
  }
  sockaddr_un Address{};
  if (Path.size() >= sizeof Address.sun_path)
    return false;
  Address.sun_family = AF_UNIX;
  Path.copy(Address.sun_path, Path.size());
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    return false;
  const bool Opens = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  close(Fd);
  return Opens;
}

} // namespace

forms_detail::TDisplay forms_detail::ProbeDisplay() {
  TDisplay Result;
  const std::string Platform = Env("QT_QPA_PLATFORM");
  // A platform chosen by name (offscreen, vnc, ...) is Qt's to check; only the
  // desktop ones depend on a display server being there.
  if (!Platform.empty() && Platform.rfind("xcb", 0) != 0 && Platform.rfind("wayland", 0) != 0) {
    Result.Named = Result.Opens = true;
    return Result;
  }
  const std::string Wayland = Env("WAYLAND_DISPLAY");
  const std::string X = Env("DISPLAY");
  Result.Named = !Wayland.empty() || !X.empty();
  Result.Name = !X.empty() ? X : Wayland;
  Result.Opens =
      (!Wayland.empty() && Platform.rfind("xcb", 0) != 0 && WaylandDisplayOpens(Wayland)) ||
      (!X.empty() && Platform.rfind("wayland", 0) != 0 && XDisplayOpens(X));
  return Result;
}

#endif
