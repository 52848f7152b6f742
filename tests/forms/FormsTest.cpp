/*
 * Drives forms, labels, timers and the application loop through both backends, and through Qt's
 * own widgets where that backend is built in. A test form builds itself from a stored description
 * and logs the end of loading, so the order can be checked after CreateForm returns. Timer
 * handlers act as the user: they close forms, throw, raise signals or dismiss boxes from inside
 * the running loop, and the checks follow once the loop or box has returned. The application
 * object is shared by all tests, so the fixture, or a plain test itself, must clear what it
 * created and hooked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsLimits.h"
#include "platform/forms/StdCtrls.h"
#include "tests/forms/FormsFixture.h"

#ifdef NETCAM_FORMS_QT
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>
#endif

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Records what state it was in when made and when loading ended.
class TProbe : public TComponent {
public:
  explicit TProbe(TComponent* AOwner) : TComponent(AOwner) {}
  // Reads the loading state before calling the base, which clears it; after that call
  // LoadingAtLoaded would be false. Log is dereferenced without a check, so it must be set before
  // loading ends.
  void Loaded() override {
    LoadingAtLoaded = InState(csLoading);
    Log->push_back(Name);
    TComponent::Loaded();
  }
  // Borrowed from the form that owns the probe, and set while the description is read.
  std::vector<std::string>* Log = nullptr;
  bool LoadingAtLoaded = false;
  bool LoadingWhileRead = false;
};

// A form in the shape of a stored description: components made in order,
// stored properties set while loading.
class TTestForm : public TForm {
public:
  // Loading state covers only the function given to ReadDescription. The statements after it act
  // as ordinary constructor code and override what was stored.
  explicit TTestForm(TComponent* AOwner) : TForm(AOwner) {
    ReadDescription([this] {
      FormLoadingWhileRead = InState(csLoading);
      Label1 = ReadComponent<TLabel>("Label1");
      Label1->SetBounds(16, 32, 217, 25);
      Label1->SetAutoSize(false);
      Label1->SetCaption("Label1");
      Probe1 = ReadComponent<TProbe>("Probe1");
      Probe1->Log = &Log;
      Probe1->LoadingWhileRead = Probe1->InState(csLoading);
      Timer1 = ReadComponent<TTimer>("Timer1");
      SetBounds(211, 109, 241, 126);
      SetCaption("Morvainequay影像");
      SetColor(clBtnFace);
      Font()->SetCharset(DEFAULT_CHARSET);
      Font()->SetColor(clWindowText);
      // A negative height is the character height in pixels. At 96 pixels per inch, 11 * 72 / 96 =
      // 8.25, which is the size of 8 points that the tests expect.
      Font()->SetHeight(-11);
      Font()->SetName("MS Sans Serif");
      Font()->SetStyle(0);
      OldCreateOrder = false;
      PixelsPerInch = 96;
      TextHeight = 13;
    });
    DoubleBuffered = true;
    // Replaces the stored caption "Label1"; the tests look for this text, so it must come after
    // the description.
    Label1->SetCaption("存檔中,檔案位於C:\\Tavistromelle");
  }
  void Loaded() override {
    Log.push_back("form");
    TForm::Loaded();
  }

  TLabel* Label1 = nullptr;
  TProbe* Probe1 = nullptr;
  TTimer* Timer1 = nullptr;
  std::vector<std::string> Log;
  bool FormLoadingWhileRead = false;
};

// Filled by CreateForm and owned by Application. Each test that uses it creates the form first,
// since the fixture destroys the components after every test.
TTestForm* TestForm = nullptr;

// A type of its own lets a test tell by dynamic_cast whether an exception arrived whole or was
// copied into a plain Exception.
class EBoom : public Exception {
public:
  using Exception::Exception;
};

} // namespace

using FormTest = BackendTest;
INSTANTIATE_FOR_BACKENDS(FormTest);

TEST_P(FormTest, DescriptionIsReadWhileLoadingThenEveryPartIsLoadedInOrder) {
  Application->CreateForm(TestForm);
  TTestForm& F = *TestForm;
  EXPECT_TRUE(F.FormLoadingWhileRead);
  EXPECT_TRUE(F.Probe1->LoadingWhileRead);
  EXPECT_TRUE(F.Probe1->LoadingAtLoaded)
      << "Loaded runs with the state still set; TComponent clears it";
  // The probe comes before the form: parts finish loading before their owner. Label and timer
  // write no log.
  EXPECT_THAT(F.Log, ElementsAre("Probe1", "form"));
  for (int i = 0; i < F.ComponentCount(); ++i)
    EXPECT_FALSE(F.Components(i)->InState(csLoading)) << F.Components(i)->Name;
  EXPECT_FALSE(F.InState(csLoading));

  ASSERT_EQ(F.ComponentCount(), 3);
  EXPECT_EQ(F.Components(0), F.Label1);
  EXPECT_EQ(F.Components(2), F.Timer1);
  EXPECT_EQ(F.FindComponent("Timer1"), F.Timer1);
  EXPECT_EQ(F.Label1->Parent(), &F);
}

TEST_P(FormTest, StoredPropertiesReachTheWindow) {
  Application->CreateForm(TestForm);
  TTestForm& F = *TestForm;
  EXPECT_EQ(F.Left(), 211);
  EXPECT_EQ(F.Top(), 109);
  EXPECT_EQ(F.Width(), 241);
  EXPECT_EQ(F.Height(), 126);
  EXPECT_EQ(F.Caption(), "Morvainequay影像");
  EXPECT_EQ(F.Color(), clBtnFace);
  EXPECT_EQ(F.Font()->Height(), -11);
  EXPECT_EQ(F.Font()->Size(), 8);
  EXPECT_EQ(F.Font()->Name(), "MS Sans Serif");
  EXPECT_TRUE(F.DoubleBuffered);
  EXPECT_EQ(F.Label1->Caption(), "存檔中,檔案位於C:\\Tavistromelle");
  EXPECT_EQ(F.Label1->Width(), 217);
  EXPECT_EQ(F.Label1->Height(), 25);
  EXPECT_FALSE(F.Label1->AutoSize());
  // The rest looks at real widgets, which the headless backend does not have.
  if (Headless())
    return;
#ifdef NETCAM_FORMS_QT
  QWidget* Window = nullptr;
  for (QWidget* W : QApplication::topLevelWidgets())
    if (W->windowTitle() == QString::fromUtf8("Morvainequay影像"))
      Window = W;
  ASSERT_NE(Window, nullptr);
  EXPECT_EQ(Window->pos(), QPoint(211, 109));
  // 241 x 126 is the outer size: frame and title bar take their part of it,
  // and the label still fits inside.
  const QMargins Frame =
      Window->windowHandle() != nullptr && !Window->windowHandle()->frameMargins().isNull()
          ? Window->windowHandle()->frameMargins()
          : QMargins(FormsLimits::FallbackFrameBorder,
                     FormsLimits::FallbackFrameBorder + FormsLimits::FallbackCaptionHeight,
                     FormsLimits::FallbackFrameBorder, FormsLimits::FallbackFrameBorder);
  // shrunkBy takes left plus right off the width and top plus bottom off the height. Where the
  // platform reports no frame, the backend's fallback margins must give the same client size.
  EXPECT_EQ(Window->size(), QSize(241, 126).shrunkBy(Frame));
  EXPECT_LT(Window->height(), 126);
  // The form asks for MS Sans Serif, so this checks the substitute family that supplies the
  // Chinese glyphs.
  EXPECT_TRUE(Window->font().families().contains("WenQuanYi Zen Hei"));
  EXPECT_EQ(Window->font().pixelSize(), 11);
  auto* Label = Window->findChild<QLabel*>("Label1");
  ASSERT_NE(Label, nullptr);
  EXPECT_EQ(Label->text(), QString::fromUtf8("存檔中,檔案位於C:\\Tavistromelle"));
  EXPECT_EQ(Label->geometry(), QRect(16, 32, 217, 25));
  EXPECT_TRUE(Window->rect().contains(Label->geometry()));
  EXPECT_EQ(Label->alignment(), Qt::AlignLeft | Qt::AlignTop);
  // The label's text must be drawable: the font Qt picked has the glyphs.
  EXPECT_TRUE(QFontMetrics(Label->font()).inFont(QChar(0x6A94)));

  // A later change reaches the window too.
  F.SetCaption("other");
  F.Label1->SetBounds(1, 2, 3, 4);
  EXPECT_EQ(Window->windowTitle(), "other");
  EXPECT_EQ(Label->geometry(), QRect(1, 2, 3, 4));
#endif
}

// The first form created becomes the main form. Tick 2 closes the second form and the loop
// continues; tick 4 closes the main form, and a count of exactly 4 shows that no further tick was
// delivered.
TEST_P(FormTest, RunShowsTheMainFormAndEndsWhenItCloses) {
  TTestForm* Second = nullptr;
  Application->CreateForm(TestForm);
  Application->CreateForm(Second);
  EXPECT_EQ(Application->MainForm(), TestForm);
  int Ticks = 0;
  TestForm->Timer1->SetInterval(5);
  TestForm->Timer1->OnTimer = [&](TObject*) {
    if (++Ticks == 2)
      Second->Close(); // not the main form: the loop goes on
    if (Ticks == 4)
      TestForm->Close();
  };
  ::testing::internal::CaptureStdout();
  RunAtMost(2000);
  std::string Out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Ticks, 4);
  EXPECT_FALSE(TestForm->Visible());
  if (Headless()) {
    // Both forms carry the same texts, so a single copy also shows that only the main form was
    // printed.
    EXPECT_EQ(Out, "Morvainequay影像\n存檔中,檔案位於C:\\Tavistromelle\n");
  }
}

TEST_P(FormTest, FreeingTheMainFormEndsTheLoop) {
  Application->CreateForm(TestForm);
  TestForm->Timer1->SetInterval(5);
  // The form owns the timer whose handler is running, so this frees the timer as well. Nothing may
  // follow the delete in this handler.
  TestForm->Timer1->OnTimer = [&](TObject*) { delete TestForm; };
  ::testing::internal::CaptureStdout();
  RunAtMost(2000);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Application->MainForm(), nullptr);
}

#ifdef NETCAM_FORMS_QT
// A plain test without the fixture: it initializes the backend, guards the loop and destroys the
// components itself.
TEST(QtFormTest, UserClosingTheMainWindowEndsTheLoop) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Application->Initialize(bkWindow);
  Application->CreateForm(TestForm);
  TestForm->Timer1->SetInterval(5);
  TestForm->Timer1->OnTimer = [](TObject*) {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (W->isVisible())
        W->close(); // what the window's close button does
  };
  auto* Guard = new TTimer(Application);
  Guard->SetInterval(2000);
  Guard->OnTimer = [](TObject*) {
    ADD_FAILURE() << "closing the window did not end the loop";
    Application->Terminate();
  };
  Application->Run();
  EXPECT_FALSE(TestForm->Visible());
  Application->DestroyComponents();
}
#endif

// Ticks 1 to 3 throw and tick 4 ends the loop, so three messages in order prove that the timer
// survived each exception.
TEST_P(FormTest, ExceptionFromATickGoesToOnExceptionAndTheTimerKeepsGoing) {
  auto* Timer = new TTimer(Application);
  Timer->SetInterval(5);
  int Ticks = 0;
  Timer->OnTimer = [&](TObject*) {
    if (++Ticks == 4)
      Application->Terminate();
    else
      throw EBoom("tick " + std::to_string(Ticks));
  };
  std::vector<std::string> Seen;
  Application->OnException = [&](TObject* Sender, Exception& E) {
    EXPECT_EQ(Sender, Timer);
    EXPECT_NE(dynamic_cast<EBoom*>(&E), nullptr) << "the exception must arrive as thrown";
    Seen.push_back(E.Message);
  };
  RunAtMost(2000);
  EXPECT_THAT(Seen, ElementsAre("tick 1", "tick 2", "tick 3"));
}

// An exception that is neither an Exception nor a std::exception, such as the int 42, still
// arrives, with an empty message.
TEST_P(FormTest, HandleExceptionReportsEveryKindOfException) {
  struct Case {
    std::function<void()> Throw;
    std::string Message;
  } Cases[] = {
      {[] { throw EBoom("boom"); }, "boom"},
      {[] { throw std::runtime_error("std failure"); }, "std failure"},
      {[] { throw 42; }, ""},
  };
  std::vector<std::string> Seen;
  Application->OnException = [&](TObject*, Exception& E) { Seen.push_back(E.Message); };
  for (const Case& C : Cases) {
    try {
      C.Throw();
    } catch (...) {
      // Takes no exception argument, so it must be called inside the catch block, while the
      // exception is still current.
      Application->HandleException(Application);
    }
  }
  // Stops the test on a wrong count, because the loop below indexes Cases by the size of Seen.
  ASSERT_EQ(Seen.size(), 3u);
  for (size_t i = 0; i < Seen.size(); ++i)
    EXPECT_EQ(Seen[i], Cases[i].Message);
}

TEST(HeadlessBox, IsOneLineOnStandardErrorWithTheLocalTime) {
  Application->Initialize(bkHeadless);
  SetNowHook([] { return EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 58, 0); });
  EXPECT_EQ(Application->Title, "test_forms");
  ::testing::internal::CaptureStderr();
  // The line break inside the message becomes one space, which keeps the report on a single line.
  Application->ShowException(Exception("Socket Error # 10061\r\nConnection refused."));
  // A failing OnException must not hide the failure.
  Application->OnException = [](TObject*, Exception&) { throw std::runtime_error("handler"); };
  try {
    throw Exception("Read timed out.");
  } catch (...) {
    Application->HandleException(nullptr);
  }
  std::string Err = ::testing::internal::GetCapturedStderr();
  SetNowHook(nullptr);
  Application->OnException = nullptr;
  EXPECT_EQ(Err, "2024-02-29 23:59:58 test_forms: Socket Error # 10061 Connection refused.\n"
                 "2024-02-29 23:59:58 test_forms: Read timed out.\n");
}

#ifdef NETCAM_FORMS_QT
TEST(QtBox, IsAModalCriticalBoxAndTicksGoOnWhileItIsOpen) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Application->Initialize(bkWindow);
  auto* Timer = new TTimer(Application);
  Timer->SetInterval(5);
  int TicksWhileOpen = 0;
  QString Title, Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  Timer->OnTimer = [&](TObject*) {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (Box == nullptr)
      return;
    // The box is read before accept, since it is gone once ShowException returns. Later ticks find
    // no modal box and return early, so the count stays at 3.
    if (++TicksWhileOpen == 3) {
      Title = Box->windowTitle();
      Text = Box->text();
      Icon = Box->icon();
      Box->accept();
    }
  };
  auto* Guard = new TTimer(Application);
  Guard->SetInterval(3000);
  // ShowException blocks until the box closes, so the guard must close it as well as report the
  // failure, or the test would hang.
  Guard->OnTimer = [](TObject*) {
    ADD_FAILURE() << "the box was never closed";
    if (QWidget* W = QApplication::activeModalWidget())
      W->close();
  };
  Application->ShowException(Exception("Socket Error # 10061\r\nConnection refused."));
  EXPECT_EQ(TicksWhileOpen, 3);
  EXPECT_EQ(Title, "test_forms");
  EXPECT_EQ(Text, "Socket Error # 10061\nConnection refused.");
  EXPECT_EQ(Icon, QMessageBox::Critical);
  Application->DestroyComponents();
}
#endif

#ifdef NETCAM_FORMS_QT
TEST(QtBox, OpensOverTheShownMainWindow) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Application->Initialize(bkWindow);
  TTestForm* Form = nullptr;
  Application->CreateForm(Form);
  Form->Show();
  QWidget* Parent = nullptr;
  bool Seen = false;
  auto* Timer = new TTimer(Application);
  Timer->SetInterval(5);
  Timer->OnTimer = [&](TObject*) {
    if (QWidget* Box = QApplication::activeModalWidget(); Box != nullptr && !Seen) {
      Seen = true;
      // The parent is the form's window, which outlives the box, so the pointer is still valid
      // after ShowException returns.
      Parent = Box->parentWidget();
      Box->close();
    }
  };
  Application->ShowException(Exception("500 Internal Server Error"));
  ASSERT_TRUE(Seen);
  ASSERT_NE(Parent, nullptr);
  EXPECT_EQ(Parent->windowTitle(), QString::fromUtf8("Morvainequay影像"));
  Application->DestroyComponents();
}
#endif

TEST_P(FormTest, TerminationSignalsEndTheLoopCleanly) {
  for (int Signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(Signal);
    // The first signal leaves the application terminated, so each round initializes it again.
    Application->Initialize(GetParam());
    struct sigaction Before {};
    // With no new action given, sigaction only reads the current one, for comparison after the
    // loop.
    sigaction(Signal, nullptr, &Before);
    auto* Timer = new TTimer(Application);
    Timer->SetInterval(5);
    int Ticks = 0;
    Timer->OnTimer = [&](TObject*) {
      // The signal is handled before raise returns. Run must have installed its handler by then,
      // because the default action would end the test program.
      if (++Ticks == 2)
        raise(Signal);
    };
    RunAtMost(2000);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_EQ(Ticks, 2) << "no tick after the signal";
    struct sigaction After {};
    sigaction(Signal, nullptr, &After);
    EXPECT_EQ(After.sa_handler, Before.sa_handler) << "the handler outside Run is restored";
    delete Timer;
  }
}

TEST_P(FormTest, BackendCannotChangeUnderExistingForms) {
  Application->CreateForm(TestForm);
  TBackendKind Other = Headless() ? bkWindow : bkHeadless;
  if (Other == bkWindow && !TApplication::WindowAvailable())
    GTEST_SKIP();
  EXPECT_THROW(Application->Initialize(Other), Exception);
  // Initializing again with the same kind is allowed while forms exist; only a change of kind
  // throws, and the failed attempt must leave the old backend in place.
  EXPECT_NO_THROW(Application->Initialize(GetParam()));
  EXPECT_EQ(Application->Headless(), Headless());
}
