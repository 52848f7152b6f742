// The headless backend: no window. A shown form prints its caption and its
// labels once on standard output; the exception box is a line on standard
// error; the loop sleeps in ppoll until the next tick or a termination signal
// (on Windows: on the console's termination event).
#include <algorithm>
#include <cstdio>
#include <ctime>
#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"
#else
#include <poll.h>
#endif

#include "platform/forms/Backend.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"

namespace {

class THeadlessFormPeer : public forms_detail::TControlPeer {
public:
  explicit THeadlessFormPeer(TForm& AForm) : Form(AForm) {}
  void Update() override {}
  void SetVisible(bool Visible) override {
    if (!Visible || Printed)
      return;
    Printed = true;
    std::string Text = Form.Caption() + "\n";
    for (int i = 0; i < Form.ComponentCount(); ++i) {
      auto* Label = dynamic_cast<TLabel*>(Form.Components(i));
      if (Label != nullptr && Label->Visible())
        Text += Label->Caption() + "\n";
    }
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    std::fflush(stdout);
  }

private:
  TForm& Form;
  bool Printed = false;
};

class THeadlessLabelPeer : public forms_detail::TControlPeer {
public:
  void Update() override {}
  void SetVisible(bool) override {}
};

class THeadlessBackend : public forms_detail::TBackend {
public:
  bool Headless() const override { return true; }

  std::unique_ptr<forms_detail::TControlPeer> CreateFormPeer(TForm& Form) override {
    return std::make_unique<THeadlessFormPeer>(Form);
  }
  std::unique_ptr<forms_detail::TControlPeer>
  CreateLabelPeer(TLabel&, forms_detail::TControlPeer&) override {
    return std::make_unique<THeadlessLabelPeer>();
  }

  void WaitAndDispatch() override {
    int64_t Wait = forms_detail::NanosUntilNextTick();
#ifdef _WIN32
    // Rounded up: a wake-up a little before the tick would only go round again.
    const DWORD Ms =
        Wait < 0
            ? INFINITE
            : static_cast<DWORD>(std::min<int64_t>((Wait + 999'999) / 1'000'000, INFINITE - 1));
    WaitForSingleObject(forms_detail::TerminationEvent(), Ms);
    Dispatch();
#else
    pollfd Fd{forms_detail::TerminationSignalFd(), POLLIN, 0};
    timespec Timeout{static_cast<time_t>(Wait / 1'000'000'000),
                     static_cast<long>(Wait % 1'000'000'000)};
    // EINTR and time-outs both just lead to the checks below.
    ppoll(&Fd, 1, Wait < 0 ? nullptr : &Timeout, nullptr);
    Dispatch();
#endif
  }

  void ProcessMessages() override {
    Dispatch();
  }
  void TimersChanged() override {}
  void Terminating() override {}

  void ShowExceptionBox(const std::string& Title, const std::string& Message) override {
    forms_detail::WriteExceptionLine(Title, Message);
  }

private:
  static void Dispatch() {
    if (forms_detail::ConsumeTerminationSignal())
      Application->Terminate();
    forms_detail::DispatchDueTicks();
  }
};

} // namespace

std::string OneLine(const std::string& Message) {
  std::string Line;
  Line.reserve(Message.size());
  for (size_t i = 0; i < Message.size(); ++i) {
    char C = Message[i];
    if (C == '\r' && i + 1 < Message.size() && Message[i + 1] == '\n')
      continue;
    Line += (C == '\r' || C == '\n') ? ' ' : C;
  }
  return Line;
}

void forms_detail::WriteExceptionLine(const std::string& Title, const std::string& Message) {
  std::string Line =
      FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + " " + Title + ": " + OneLine(Message) + "\n";
  std::fwrite(Line.data(), 1, Line.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<forms_detail::TBackend> forms_detail::CreateHeadlessBackend() {
  return std::make_unique<THeadlessBackend>();
}
