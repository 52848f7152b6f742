#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/winsock/LibrarySystem.h"

namespace Winsock {

// The order matters: BuiltInExports in Winsock.cpp is read with the index found here, so moving a
// name in one table alone hands out the wrong function. An entry too many does not compile, but
// one too few leaves a null name at the end.
const char* const WinsockExportNames[WinsockExportCount] = {
    "accept",
    "bind",
    "closesocket",
    "connect",
    "getpeername",
    "getsockname",
    "getsockopt",
    "htonl",
    "htons",
    "inet_addr",
    "inet_ntoa",
    "ioctlsocket",
    "listen",
    "ntohl",
    "ntohs",
    "recv",
    "recvfrom",
    "select",
    "send",
    "sendto",
    "setsockopt",
    "shutdown",
    "socket",
    "gethostbyaddr",
    "gethostbyname",
    "getprotobyname",
    "getprotobynumber",
    "getservbyname",
    "getservbyport",
    "gethostname",
    "WSAAsyncSelect",
    "WSARecvEx",
    "WSAAsyncGetHostByAddr",
    "WSAAsyncGetHostByName",
    "WSAAsyncGetProtoByNumber",
    "WSAAsyncGetProtoByName",
    "WSAAsyncGetServByPort",
    "WSAAsyncGetServByName",
    "WSACancelAsyncRequest",
    "WSASetBlockingHook",
    "WSAUnhookBlockingHook",
    "WSAGetLastError",
    "WSASetLastError",
    "WSACancelBlockingCall",
    "WSAIsBlocking",
    "WSAStartup",
    "WSACleanup",
    "__WSAFDIsSet",
    "TransmitFile",
    "AcceptEx",
    "GetAcceptExSockaddrs",
};

namespace {

struct TModule {
  std::vector<TLibraryExport> Overrides;
  bool Overridden = false;
  bool Loadable = true;
  // Loads not yet matched by FreeLibrary. At zero the entry stays in the map but its handle is no
  // longer accepted.
  int LoadCount = 0;
  // The platform's library behind the module while it is loaded, if there is one.
  void* System = nullptr;
};

std::mutex ModulesLock;
// Keyed by the normalised file name; nodes stay put, so a handle is the node's address.
std::map<std::string, TModule> Modules;

std::string NormalFileName(const char* Name) {
  std::string Result = Name;
  std::transform(Result.begin(), Result.end(), Result.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  // With the lower-casing above, "WSOCK32" and "wsock32.dll" both become "wsock32.dll" and so
  // share one module.
  if (Result.find('.') == std::string::npos) {
    Result += ".dll";
  }
  return Result;
}

HMODULE AsHandle(TModule* Module) {
  return reinterpret_cast<HMODULE>(Module);
}

// A handle counts only while its module is loaded.
TModule* LoadedModule(HMODULE Handle) {
  // The handle is compared with known addresses and not dereferenced, so a stale or foreign value
  // just finds nothing.
  for (auto& [Name, Module] : Modules) {
    if (AsHandle(&Module) == Handle && Module.LoadCount > 0) {
      return &Module;
    }
  }
  return nullptr;
}

} // namespace

HMODULE LoadLibraryA(const char* lpLibFileName) {
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> Hold(ModulesLock);
  const std::string Name = NormalFileName(lpLibFileName);
  auto Found = Modules.find(Name);
  // This comes before the load count is looked at, so a module marked not loadable refuses new
  // loads even while earlier handles are still in use.
  if (Found != Modules.end() && !Found->second.Loadable) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (Found == Modules.end() || Found->second.LoadCount == 0) {
    void* System = OpenSystemLibrary(Name);
    // A stand-in library needs no file of the platform's behind it.
    if (System == nullptr && (Found == Modules.end() || !Found->second.Overridden)) {
      return nullptr;
    }
    Found = Modules.try_emplace(Name).first;
    Found->second.System = System;
  }
  ++Found->second.LoadCount;
  return AsHandle(&Found->second);
}

HMODULE GetModuleHandleA(const char* lpModuleName) {
  if (lpModuleName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> Hold(ModulesLock);
  auto Found = Modules.find(NormalFileName(lpModuleName));
  if (Found == Modules.end() || Found->second.LoadCount == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return AsHandle(&Found->second);
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
  std::lock_guard<std::mutex> Hold(ModulesLock);
  TModule* Module = LoadedModule(hModule);
  if (Module == nullptr || lpProcName == nullptr) {
    SetLastError(Module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The first entry with the name wins and hides the platform's export; names without an entry
  // fall through to the platform's library.
  for (const TLibraryExport& Export : Module->Overrides) {
    if (Export.Name == lpProcName) {
      return Export.Proc;
    }
  }
  FARPROC Found = nullptr;
  if (Module->System != nullptr) {
    Found = SystemLibraryProc(Module->System, lpProcName);
  }
  if (Found == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
  }
  return Found;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  std::lock_guard<std::mutex> Hold(ModulesLock);
  TModule* Module = LoadedModule(hLibModule);
  if (Module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Two loads need two releases: the count goes 2, 1, 0, and the platform's library is closed only
  // at the last step.
  if (--Module->LoadCount == 0 && Module->System != nullptr) {
    CloseSystemLibrary(Module->System);
    Module->System = nullptr;
  }
  return 1;
}

void OverrideLibrary(const std::string& FileName, std::vector<TLibraryExport> Exports,
                     bool Loadable) {
  std::lock_guard<std::mutex> Hold(ModulesLock);
  // An unknown module is created here with a load count of zero. One already loaded keeps its
  // count and handle, and its next GetProcAddress sees the new exports.
  TModule& Module = Modules[NormalFileName(FileName.c_str())];
  Module.Overrides = std::move(Exports);
  Module.Overridden = true;
  Module.Loadable = Loadable;
}

void ClearLibraryOverrides() {
  std::lock_guard<std::mutex> Hold(ModulesLock);
  // Entries are reset but not erased, because handles still held by callers are addresses of these
  // nodes.
  for (auto& [Name, Module] : Modules) {
    Module.Overrides.clear();
    Module.Overridden = false;
    Module.Loadable = true;
  }
}

} // namespace Winsock
