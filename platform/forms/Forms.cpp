#include "platform/forms/Forms.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/forms/Backend.h"
#ifdef _WIN32
#include "platform/rtl/WideText.h"
#include "platform/rtl/WindowsHeaders.h"
#endif

// ---------------------------------------------------------------- TForm

TForm::TForm(TComponent* AOwner) : TControl(AOwner) {
  FWidth = 320;
  FHeight = 240;
  FFont.OnChange = [this](TObject*) { FontChanged(); };
  AttachPeer(Backend().CreateFormPeer(*this));
}

TForm::~TForm() {
  // The labels' windows live inside the form's window, so they go first.
  SetState(csDestroying, true);
  DestroyComponents();
  ReleasePeer();
  if (Application->FMainForm == this) {
    Application->FMainForm = nullptr;
    if (Application->FRunning > 0)
      Application->Terminate();
  }
}

void TForm::SetColor(TColor Value) {
  if (FColor == Value)
    return;
  FColor = Value;
  Changed();
}

void TForm::FontChanged() {
  Changed();
}

void TForm::Close() {
  Hide();
  if (Application->FMainForm == this)
    Application->Terminate();
}

void TForm::ReadDescription(const std::function<void()>& Build) {
  SetState(csLoading, true);
  FReading.clear();
  try {
    Build();
  } catch (...) {
    for (int i = 0; i < ComponentCount(); ++i)
      Components(i)->SetState(csLoading, false);
    FReading.clear();
    SetState(csLoading, false);
    throw;
  }
  // In creation order, and only those still here.
  std::vector<TComponent*> Read;
  for (int i = 0; i < ComponentCount(); ++i)
    if (std::find(FReading.begin(), FReading.end(), Components(i)) != FReading.end())
      Read.push_back(Components(i));
  FReading.clear();
  for (TComponent* Component : Read)
    Component->Loaded();
  Loaded();
}

forms_detail::TBackend& TControl::Backend() {
  return Application->Backend();
}

// ---------------------------------------------------------------- TApplication

static TApplication GApplication(nullptr);
TApplication* Application = &GApplication;

namespace {

// The name the program was started by, without its folder (and on Windows
// without ".exe"): the title of its boxes and messages.
std::string ProgramName() {
#ifdef _WIN32
  // Wide: the narrow name has '?' for what the ANSI code page lacks.
  wchar_t Path[MAX_PATH] = {};
  const DWORD Length = GetModuleFileNameW(nullptr, Path, MAX_PATH);
  std::string Name = Utf8Text(std::wstring(Path, Length < MAX_PATH ? Length : 0));
  const size_t Slash = Name.find_last_of("\\/");
  if (Slash != std::string::npos)
    Name.erase(0, Slash + 1);
  if (Name.size() > 4 && CompareText(Name.substr(Name.size() - 4), ".exe") == 0)
    Name.resize(Name.size() - 4);
  return Name;
#else
  return program_invocation_short_name;
#endif
}

} // namespace

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {
  Title = ProgramName();
}

bool forms_detail::ProcessExiting = false;

namespace {
// Holds the window backend past the application object, so it stays reachable.
forms_detail::TBackend* KeptWindowBackend = nullptr;
} // namespace

TApplication::~TApplication() {
  // Only the one object lives this long: this is the process exit. The forms
  // left go now (their components may hold connections and files); their
  // windows and the window backend stay, reachable, until the process ends.
  forms_detail::ProcessExiting = true;
  DestroyComponents();
  FBackend = nullptr;
  KeptWindowBackend = FWindow.release();
  FHeadless.reset();
}

bool TApplication::WindowAvailable() {
  return forms_detail::WindowBackendBuilt() && forms_detail::ProbeDisplay().Opens;
}

void TApplication::Initialize(TBackendKind Backend) {
  // Asked once: the answer may take a connection to the display server.
  const bool Built = forms_detail::WindowBackendBuilt();
  const forms_detail::TDisplay Display = Built && Backend != bkHeadless && !FWindow
                                             ? forms_detail::ProbeDisplay()
                                             : forms_detail::TDisplay{true, true, "", ""};
  bool Window = Backend == bkWindow || (Backend == bkAuto && Built && Display.Opens);
  if (Window && !Built)
    throw Exception("This program was built without a window backend");
  if (Window && !Display.Named)
    throw Exception("No display is available for a window (DISPLAY is not set)");
  if (Window && !Display.Opens && !Display.Problem.empty())
    throw Exception("No window can be shown: " + Display.Problem);
  if (Window && !Display.Opens)
    throw Exception("Cannot open the display \"" + Display.Name + "\"");
  if (Backend == bkAuto && Built && !Display.Opens && !Display.Problem.empty()) {
    std::fprintf(stderr, "%s: %s; running without a window\n", Title.c_str(),
                 Display.Problem.c_str());
    std::fflush(stderr);
  } else if (Backend == bkAuto && Built && Display.Named && !Display.Opens) {
    // A display that is named but gone (a dead ssh -X forward, say) is not
    // worth failing for: the program does the same work without its window.
    std::fprintf(stderr, "%s: cannot open the display \"%s\"; running without a window\n",
                 Title.c_str(), Display.Name.c_str());
    std::fflush(stderr);
  }
  forms_detail::TBackend* Chosen = Window ? FWindow.get() : FHeadless.get();
  if (FBackend != nullptr && (Chosen == nullptr || Chosen != FBackend) && ComponentCount() > 0)
    throw Exception("The window backend cannot change while forms exist");
  if (Window && !FWindow)
    FWindow = forms_detail::CreateWindowBackend();
  if (!Window && !FHeadless)
    FHeadless = forms_detail::CreateHeadlessBackend();
  FBackend = Window ? FWindow.get() : FHeadless.get();
  FTerminated = false;
  // Timers armed before a backend existed need a wake-up from this one.
  FBackend->TimersChanged();
}

void TApplication::EnsureInitialized() {
  if (FBackend == nullptr)
    Initialize(bkAuto);
}

forms_detail::TBackend& TApplication::Backend() {
  EnsureInitialized();
  return *FBackend;
}

bool TApplication::Headless() const {
  return const_cast<TApplication*>(this)->Backend().Headless();
}

void TApplication::Run() {
  EnsureInitialized();
  struct TRunning {
    int& Count;
    explicit TRunning(int& ACount) : Count(ACount) { ++Count; }
    ~TRunning() { --Count; }
  } Running(FRunning);
  forms_detail::TTerminationSignals Signals;
  if (FMainForm != nullptr)
    FMainForm->Show();
  while (!FTerminated)
    FBackend->WaitAndDispatch();
}

void TApplication::ProcessMessages() {
  Backend().ProcessMessages();
}

void TApplication::Terminate() {
  FTerminated = true;
  if (FBackend != nullptr)
    FBackend->Terminating();
}

void TApplication::ShowException(const Exception& E) {
  Backend().ShowExceptionBox(Title, E.Message);
}

void TApplication::HandleException(TObject* Sender) {
  std::exception_ptr Current = std::current_exception();
  if (!Current)
    return;
  try {
    std::rethrow_exception(Current);
  } catch (Exception& E) {
    Report(Sender, E);
  } catch (const std::exception& e) {
    Exception E(e.what());
    Report(Sender, E);
  } catch (...) {
    Exception E;
    Report(Sender, E);
  }
}

void TApplication::Report(TObject* Sender, Exception& E) {
  if (!OnException) {
    ShowException(E);
    return;
  }
  try {
    OnException(Sender, E);
  } catch (...) {
    // A failing handler must not take the loop down with it; the original
    // failure still deserves to be seen.
    ShowException(E);
  }
}

void SetForcedExitCleanup(void (*Cleanup)()) {
  forms_detail::SetForcedExitCleanup(Cleanup);
}
