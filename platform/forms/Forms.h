// The application object and the form (a top-level window).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/Controls.h"
#include "platform/forms/Graphics.h"
#include "platform/rtl/Classes.h"

namespace forms_detail {
class TBackend;
}

class TForm : public TControl {
public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  TColor Color() const { return FColor; }
  void SetColor(TColor Value);
  // The form's font; changing it redraws the form and its labels.
  TFont* Font() { return &FFont; }
  const TFont* Font() const { return &FFont; }
  void SetFont(TFont* Value) { FFont.Assign(Value); }

  // Stored with the form; the window is always drawn off-screen first here,
  // so double buffering is kept for the form's own sake only.
  bool DoubleBuffered = false;
  bool OldCreateOrder = false;
  int PixelsPerInch = 96;
  int TextHeight = 13;

  // Hides the form; closing the main form ends the application's loop.
  void Close();

protected:
  // Builds the form from its stored description. While Build runs the form is
  // in the loading state, and so is every component Build makes with
  // ReadComponent, so stored properties are taken without their run-time
  // checks; then each such component, in the order made, and the form itself
  // get Loaded().
  void ReadDescription(const std::function<void()>& Build);

  template <class T> T* ReadComponent(const std::string& AName) {
    T* Component = new T(this);
    Component->Name = AName;
    Component->SetState(csLoading, true);
    FReading.push_back(Component);
    return Component;
  }

private:
  void FontChanged();

  TColor FColor = clBtnFace;
  TFont FFont;
  std::vector<TComponent*> FReading;
};

enum TBackendKind : uint8_t {
  bkAuto,     // a window when a display is available, else headless
  bkWindow,   // the Qt window backend
  bkHeadless, // no window: texts on standard output, errors on standard error
};

using TExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;

// The one application object (Application). Everything here runs on the main
// thread; the loop has no worker threads. Forms still there when the process
// ends are destroyed by this object's destructor, after main returns; a
// program whose components need other static objects while they are destroyed
// frees its forms first (Application->DestroyComponents()) before returning.
class TApplication : public TComponent {
public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  // Chooses the backend; may be called again once every form is gone (tests
  // switch backends this way). Clears Terminated.
  void Initialize(TBackendKind Backend = bkAuto);
  bool Headless() const;
  // Whether the window backend can start here (built in and a display or a
  // Qt platform is available).
  static bool WindowAvailable();

  // Makes a form owned by the application and stores it in Reference; the
  // first form made this way is the main form.
  template <class T> void CreateForm(T*& Reference) {
    EnsureInitialized();
    T* Form = new T(this);
    Reference = Form;
    if (FMainForm == nullptr)
      FMainForm = Form;
  }
  TForm* MainForm() const { return FMainForm; }

  // Shows the main form and dispatches messages until the main form closes
  // or Terminate is called; SIGINT and SIGTERM end it too while it runs.
  void Run();
  // Dispatches every pending message (due timer ticks included), then returns.
  void ProcessMessages();
  void Terminate();
  bool Terminated() const { return FTerminated; }

  // The standard exception box: a modal box with the error icon, the
  // exception's message and Title. Headless: one line on standard error with
  // the local time.
  void ShowException(const Exception& E);
  // Reports the exception being handled (call it inside a catch block):
  // through OnException when set, else with ShowException. Exceptions not
  // derived from Exception are reported with their what() text, or with an
  // empty message when they have none.
  void HandleException(TObject* Sender);

  TExceptionEvent OnException;
  // The box's title: the program's name.
  std::string Title;

private:
  friend class TForm;
  friend class TControl;
  friend struct TTimerAccess;
  void EnsureInitialized();
  void Report(TObject* Sender, Exception& E);
  forms_detail::TBackend& Backend();

  TForm* FMainForm = nullptr;
  bool FTerminated = false;
  int FRunning = 0;
  forms_detail::TBackend* FBackend = nullptr;
  std::unique_ptr<forms_detail::TBackend> FHeadless;
  std::unique_ptr<forms_detail::TBackend> FWindow;
};

extern TApplication* Application;

// SIGINT or SIGTERM ends Run as soon as the loop gets to it. A handler stuck
// for longer than FormsLimits::TerminationGraceSecs is not waited for: the
// process ends there with status 0, after Cleanup (async-signal-safe calls
// only, such as unlink) has removed what must not stay behind.
void SetForcedExitCleanup(void (*Cleanup)());

// The message on one line: line breaks inside it become blanks (the headless
// error box, and standard-error reports).
std::string OneLine(const std::string& Message);
