// The window backend over Qt 6 Widgets. The loop is Qt's event dispatcher;
// one single-shot timer wakes it for the earliest due tick, so ticks also come
// inside Qt's nested loops (an open message box).
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPalette>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "platform/forms/Backend.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsLimits.h"
#include "platform/forms/StdCtrls.h"

namespace {

QString Text(const std::string& S) {
  return QString::fromUtf8(S.data(), static_cast<qsizetype>(S.size()));
}

QColor ToQColor(TColor Color, const QPalette& Palette) {
  if (!IsSystemColor(Color))
    return QColor(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF);
  switch (Color & 0xFF) {
  case clWindow & 0xFF: return Palette.color(QPalette::Base);
  case clWindowText & 0xFF: return Palette.color(QPalette::WindowText);
  case clHighlight & 0xFF: return Palette.color(QPalette::Highlight);
  case clHighlightText & 0xFF: return Palette.color(QPalette::HighlightedText);
  case clBtnText & 0xFF: return Palette.color(QPalette::ButtonText);
  default: return Palette.color(QPalette::Window);
  }
}

QFont ToQFont(const TFont& Font) {
  QFont Result;
  // Our texts are often Chinese; the form's own font rarely has those glyphs.
  Result.setFamilies({Text(Font.Name()), QString::fromLatin1(FormsLimits::FallbackFontFamily)});
  if (Font.Height() != 0)
    Result.setPixelSize(Font.Height() < 0 ? -Font.Height() : Font.Height());
  Result.setBold((Font.Style() & fsBold) != 0);
  Result.setItalic((Font.Style() & fsItalic) != 0);
  Result.setUnderline((Font.Style() & fsUnderline) != 0);
  Result.setStrikeOut((Font.Style() & fsStrikeOut) != 0);
  return Result;
}

class TFormWindow : public QWidget {
public:
  explicit TFormWindow(TForm& AForm) : Form(AForm) {}
  // The window manager may tell the frame's size only after the window is
  // mapped, and then the window moves; the peer fits the inside again.
  std::function<void()> OnMoved;

protected:
  void closeEvent(QCloseEvent* Event) override {
    // The user closed the window: the form hides, and the main form ends the loop.
    Event->accept();
    Form.Close();
  }
  void moveEvent(QMoveEvent* Event) override {
    QWidget::moveEvent(Event);
    if (OnMoved)
      OnMoved();
  }

private:
  TForm& Form;
};

// A form's Width and Height are its outer size, frame and title bar
// included, as on the desktop the forms come from. The frame is the window
// manager's to tell; until it does (or where there is none to tell, as
// offscreen), the classic frame stands in.
QMargins FrameMargins(const QWidget& Window) {
  if (const QWindow* Handle = Window.windowHandle(); Handle != nullptr) {
    const QMargins Real = Handle->frameMargins();
    if (!Real.isNull())
      return Real;
  }
  const int Border = FormsLimits::FallbackFrameBorder;
  return QMargins(Border, Border + FormsLimits::FallbackCaptionHeight, Border, Border);
}

class TQtFormPeer : public forms_detail::TControlPeer {
public:
  explicit TQtFormPeer(TForm& AForm) : Form(AForm), Window(new TFormWindow(AForm)) {
    Window->setObjectName(Text(AForm.Name));
    Window->setAutoFillBackground(true);
    Window->OnMoved = [this] {
      if (Window && FrameMargins(*Window) != Applied)
        FitInside();
    };
  }
  ~TQtFormPeer() override {
    if (!forms_detail::ProcessExiting)
      delete Window.data();
  }

  void Update() override {
    if (!Window)
      return;
    Window->setObjectName(Text(Form.Name));
    Window->setWindowTitle(Text(Form.Caption()));
    // A window's position is its frame's already.
    Window->move(Form.Left(), Form.Top());
    FitInside();
    QPalette Palette = QApplication::palette();
    Palette.setColor(QPalette::Window, ToQColor(Form.Color(), QApplication::palette()));
    Palette.setColor(QPalette::WindowText, ToQColor(Form.Font()->Color(), QApplication::palette()));
    Window->setPalette(Palette);
    Window->setFont(ToQFont(*Form.Font()));
  }

  void SetVisible(bool Visible) override {
    if (!Window || Window->isVisible() == Visible)
      return;
    if (Visible) {
      Window->show();
      if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        Window->raise();
    } else {
      Window->hide();
    }
  }

  QWidget* Widget() const { return Window.data(); }

private:
  void FitInside() {
    Applied = FrameMargins(*Window);
    Window->resize(std::max(1, Form.Width() - Applied.left() - Applied.right()),
                   std::max(1, Form.Height() - Applied.top() - Applied.bottom()));
  }

  TForm& Form;
  QPointer<TFormWindow> Window;
  QMargins Applied;
};

class TQtLabelPeer : public forms_detail::TControlPeer {
public:
  TQtLabelPeer(TLabel& ALabel, QWidget* Parent) : Label(ALabel), Widget(new QLabel(Parent)) {
    Widget->setTextFormat(Qt::PlainText);
    Widget->setWordWrap(false);
    // The desktop's label draws from the top of its box; Qt's would centre.
    Widget->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  // The form's window may have taken the label with it already.
  ~TQtLabelPeer() override {
    if (!forms_detail::ProcessExiting)
      delete Widget.data();
  }

  void Update() override {
    if (!Widget)
      return;
    Widget->setObjectName(Text(Label.Name));
    Widget->setText(Text(Label.Caption()));
    // While loading, the stored size may come before AutoSize is cleared.
    if (Label.AutoSize() && !Label.InState(csLoading)) {
      Widget->move(Label.Left(), Label.Top());
      Widget->adjustSize();
      StoreSize(Label, Widget->width(), Widget->height());
    } else {
      Widget->setGeometry(Label.Left(), Label.Top(), Label.Width(), Label.Height());
    }
    Widget->setVisible(Label.Visible());
  }

  void SetVisible(bool Visible) override {
    if (Widget)
      Widget->setVisible(Visible);
  }

private:
  TLabel& Label;
  QPointer<QLabel> Widget;
};

class TQtBackend : public forms_detail::TBackend {
public:
  TQtBackend() {
    static char* Argv[] = {program_invocation_short_name, nullptr};
    static int Argc = 1;
    // Made once and never destroyed: Qt makes static objects of its own as it
    // goes, and at exit they are destroyed before anything made earlier, so
    // neither an exit handler nor a static destructor can tear the
    // QApplication down safely. It stays reachable until the process ends.
    static QApplication* App = nullptr;
    if (App == nullptr && QApplication::instance() == nullptr) {
      App = new QApplication(Argc, Argv);
      // Our loop decides when to end: a closed main form or Terminate.
      QApplication::setQuitOnLastWindowClosed(false);
    }
    Wake = std::make_unique<QTimer>();
    Wake->setSingleShot(true);
    Wake->setTimerType(Qt::PreciseTimer);
    QObject::connect(Wake.get(), &QTimer::timeout, [this] {
      forms_detail::DispatchDueTicks();
      ArmWake();
    });
    Signals = std::make_unique<QSocketNotifier>(forms_detail::TerminationSignalFd(),
                                                QSocketNotifier::Read);
    QObject::connect(Signals.get(), &QSocketNotifier::activated, [] {
      if (forms_detail::ConsumeTerminationSignal())
        Application->Terminate();
    });
  }

  ~TQtBackend() override {
    Signals.reset();
    Wake.reset();
  }

  bool Headless() const override { return false; }

  std::unique_ptr<forms_detail::TControlPeer> CreateFormPeer(TForm& Form) override {
    return std::make_unique<TQtFormPeer>(Form);
  }

  std::unique_ptr<forms_detail::TControlPeer>
  CreateLabelPeer(TLabel& Label, forms_detail::TControlPeer& Parent) override {
    return std::make_unique<TQtLabelPeer>(Label, static_cast<TQtFormPeer&>(Parent).Widget());
  }

  void WaitAndDispatch() override {
    ArmWake();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    forms_detail::DispatchDueTicks();
  }

  void ProcessMessages() override {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // A tick can be due without Qt having looked at its timers yet, and Qt
    // will not fire the wake-up inside its own handler.
    forms_detail::DispatchDueTicks();
    ArmWake();
  }

  void TimersChanged() override { ArmWake(); }

  void Terminating() override {
    if (QWidget* Modal = QApplication::activeModalWidget())
      Modal->close();
    if (auto* Dispatcher = QAbstractEventDispatcher::instance())
      Dispatcher->wakeUp();
  }

  void ShowExceptionBox(const std::string& Title, const std::string& Message) override {
    QString Body = Text(Message);
    Body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Over the program's window, where the user looks, rather than in the
    // middle of the screen.
    QWidget* Parent = nullptr;
    if (TForm* Main = Application->MainForm(); Main != nullptr)
      if (auto* Peer = dynamic_cast<TQtFormPeer*>(Main->Peer()); Peer != nullptr)
        if (QWidget* Window = Peer->Widget(); Window != nullptr && Window->isVisible())
          Parent = Window;
    QMessageBox Box(QMessageBox::Critical, Text(Title), Body, QMessageBox::Ok, Parent);
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
  }

private:
  void ArmWake() {
    if (!Wake)
      return;
    int64_t Ns = forms_detail::NanosUntilNextTick();
    if (Ns < 0) {
      Wake->stop();
      return;
    }
    int64_t Ms = (Ns + 999'999) / 1'000'000;
    Wake->start(static_cast<int>(std::min<int64_t>(Ms, INT_MAX)));
  }

  std::unique_ptr<QTimer> Wake;
  std::unique_ptr<QSocketNotifier> Signals;
};

} // namespace

// With the QApplication left standing at exit, fontconfig's configuration is
// never released, and the leak checker counts its last block as lost.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

std::unique_ptr<forms_detail::TBackend> forms_detail::CreateWindowBackend() {
  return std::make_unique<TQtBackend>();
}

bool forms_detail::WindowBackendBuilt() {
  return true;
}
