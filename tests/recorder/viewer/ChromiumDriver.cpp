/*
 * Drives a headless Chromium over its DevTools pipe for tests. Start launches the browser, opens a
 * page and keeps its session; page actions then go through Command, which sends one JSON message
 * ended by a zero byte and reads until the answer with the same id arrives. Bytes beyond one
 * message wait in FBuffer for the next read. Start reports failure as false with a reason, while
 * later calls throw. Stop ends the process before deleting its profile.
 */
#include "tests/recorder/viewer/ChromiumDriver.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A steady clock, so a change of the system time cannot stretch or cut a timeout.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ToText(const Json::Value& V) {
  Json::StreamWriterBuilder W;
  // An empty indentation puts the whole message on one line.
  W["indentation"] = "";
  return Json::writeString(W, V);
}

Json::Value FromText(const std::string& Text) {
  Json::CharReaderBuilder B;
  std::unique_ptr<Json::CharReader> R(B.newCharReader());
  Json::Value V;
  std::string Errors;
  if (!R->parse(Text.data(), Text.data() + Text.size(), &V, &Errors))
    throw std::runtime_error("the browser sent no JSON: " + Errors);
  return V;
}

} // namespace

// Returns the first of the usual paths that can be executed, or an empty string, which Start
// reports as not installed.
std::string TChromiumDriver::BrowserPath() {
  for (const char* P : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(P, X_OK) == 0)
      return P;
  return "";
}

// Stop swallows the browser's errors, since an exception must not leave a destructor.
TChromiumDriver::~TChromiumDriver() {
  Stop();
}

// Members filled before a failure, such as the profile folder or the process id, are left for Stop
// to clear.
bool TChromiumDriver::Start(std::string& Why, int Width, int Height) {
  const std::string Browser = BrowserPath();
  if (Browser.empty()) {
    Why = "chromium is not installed";
    return false;
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char Profile[] = "/tmp/viewer-chromium-XXXXXX";
  if (!::mkdtemp(Profile)) {
    Why = "no profile folder";
    return false;
  }
  FProfile = Profile;
  int In[2], Out[2];
  // Close-on-exec keeps the original pipe ends out of the browser. If it held copies of the test's
  // ends, neither side would see the other close.
  if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) {
    Why = "no pipes";
    return false;
  }
  std::vector<std::string> Args = {Browser,
                                   "--headless",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + FProfile,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--mute-audio",
                                   "--window-size=" + std::to_string(Width) + "," +
                                       std::to_string(Height),
                                   "about:blank"};
  // The sandbox needs user namespaces, which a root session in a container
  // does not have.
  if (::geteuid() == 0)
    Args.insert(Args.begin() + 1, "--no-sandbox");
  // A browser that died must fail the test, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  FPid = ::fork();
  if (FPid == 0) {
    // The browser reads commands on 3 and writes answers on 4. The pipe's
    // own numbers may be 3 or 4 already: moved out of the way first, so
    // that dup2 never leaves a close-on-exec descriptor in place.
    const int Read = ::fcntl(In[0], F_DUPFD, 10);
    // F_DUPFD picks a free number from 10 up and leaves close-on-exec off, so the dup2 onto 3
    // cannot overwrite this end.
    const int Write = ::fcntl(Out[1], F_DUPFD, 10);
    ::dup2(Read, 3);
    ::dup2(Write, 4);
    // The browser's own chatter would otherwise mix with the test's output.
    const int Null = ::open("/dev/null", O_RDWR);
    ::dup2(Null, 0);
    ::dup2(Null, 1);
    ::dup2(Null, 2);
    std::vector<char*> Argv;
    // The pointers lead into the strings of Args, which stays untouched until execv.
    for (std::string& A : Args)
      Argv.push_back(A.data());
    // execv needs the closing null and returns only on failure. _exit then skips the exit handlers
    // and buffers copied from the test program, and the parent finds the pipe closed.
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  ::close(In[0]);
  ::close(Out[1]);
  // Stored before the fork result is checked, so Stop closes both ends even when no process was
  // started.
  FToBrowser = In[1];
  FFromBrowser = Out[0];
  if (FPid < 0) {
    Why = "cannot start chromium";
    return false;
  }
  // A browser that could not be executed shows up only here, when the first command gets no
  // answer.
  try {
    Json::Value Target;
    Target["url"] = "about:blank";
    // There is no session yet, so these first two commands address the browser itself.
    const std::string Id = Command("Target.createTarget", Target, true)["targetId"].asString();
    Json::Value Attach;
    Attach["targetId"] = Id;
    // Flat mode lets the page's messages share this pipe, told apart by their sessionId.
    Attach["flatten"] = true;
    FSession = Command("Target.attachToTarget", Attach, true)["sessionId"].asString();
    Command("Page.enable");
    Command("Runtime.enable");
  } catch (const std::exception& E) {
    Why = std::string("chromium does not answer: ") + E.what();
    return false;
  }
  return true;
}

void TChromiumDriver::Stop() {
  if (FPid > 0) {
    // A polite request first; a browser that is already dead or silent must not keep the cleaning
    // below from happening.
    try {
      if (FToBrowser >= 0)
        Command("Browser.close", Json::objectValue, true, 2000);
    } catch (...) {
    }
    int Status = 0;
    const int64_t Until = NowMs() + 3000;
    // 0 means still running. After about 3 seconds the process is killed, and the blocking wait
    // then collects it so that no zombie remains.
    while (::waitpid(FPid, &Status, WNOHANG) == 0) {
      if (NowMs() > Until) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Status, 0);
        break;
      }
      ::usleep(10000);
    }
    FPid = -1;
  }
  if (FToBrowser >= 0)
    ::close(FToBrowser);
  if (FFromBrowser >= 0)
    ::close(FFromBrowser);
  // Resetting the members makes a second Stop, such as the destructor's after an explicit one, do
  // nothing.
  FToBrowser = FFromBrowser = -1;
  if (!FProfile.empty()) {
    std::error_code Ec;
    // Comes after the process has ended, since a running browser still writes to its profile. The
    // error code form does not throw.
    std::filesystem::remove_all(FProfile, Ec);
    FProfile.clear();
  }
}

Json::Value TChromiumDriver::ReadMessage(int TimeoutMs) {
  const int64_t Until = NowMs() + TimeoutMs;
  for (;;) {
    // One read may bring part of a message or several, so the buffer is searched before anything
    // new is read.
    const size_t End = FBuffer.find('\0');
    if (End != std::string::npos) {
      const std::string Text = FBuffer.substr(0, End);
      FBuffer.erase(0, End + 1);
      return FromText(Text);
    }
    // The limit covers the whole message: each further chunk gets only the time that is left.
    const int64_t Left = Until - NowMs();
    pollfd P{FFromBrowser, POLLIN, 0};
    if (Left <= 0 || ::poll(&P, 1, static_cast<int>(Left)) <= 0)
      throw std::runtime_error("chromium did not answer in time");
    char Chunk[65536];
    const ssize_t N = ::read(FFromBrowser, Chunk, sizeof Chunk);
    if (N <= 0)
      throw std::runtime_error("chromium closed its pipe");
    FBuffer.append(Chunk, static_cast<size_t>(N));
  }
}

Json::Value TChromiumDriver::Command(const std::string& Method, const Json::Value& Params,
                                     bool Browser, int TimeoutMs) {
  Json::Value Message;
  const int Id = FNextId++;
  Message["id"] = Id;
  Message["method"] = Method;
  Message["params"] = Params;
  if (!Browser)
    Message["sessionId"] = FSession;
  const std::string Text = ToText(Message) + std::string(1, '\0');
  // A pipe may take only part of a long message, so writing goes on from where it stopped.
  for (size_t Done = 0; Done < Text.size();) {
    const ssize_t N = ::write(FToBrowser, Text.data() + Done, Text.size() - Done);
    if (N <= 0)
      throw std::runtime_error("cannot write to chromium");
    Done += static_cast<size_t>(N);
  }
  const int64_t Until = NowMs() + TimeoutMs;
  for (;;) {
    // Events meanwhile are of no interest.
    Json::Value Answer = ReadMessage(static_cast<int>(std::max<int64_t>(1, Until - NowMs())));
    // Also drops a late answer to an earlier command that had timed out, as its id is lower.
    if (!Answer.isMember("id") || Answer["id"].asInt() != Id)
      continue;
    if (Answer.isMember("error"))
      throw std::runtime_error(Method + ": " + Answer["error"]["message"].asString());
    return Answer["result"];
  }
}

void TChromiumDriver::Navigate(const std::string& Url) {
  Json::Value P;
  P["url"] = Url;
  Command("Page.navigate", P);
  // The load event is looked for in the page itself: simpler than sorting
  // the protocol's events.
  WaitFor("document.readyState === 'complete'", 5000);
}

Json::Value TChromiumDriver::Eval(const std::string& Expression, int TimeoutMs) {
  Json::Value P;
  P["expression"] = Expression;
  // Makes the answer wait until a promise settles, which WaitFor relies on; the next option
  // returns the value itself instead of a handle to it.
  P["awaitPromise"] = true;
  P["returnByValue"] = true;
  const Json::Value R = Command("Runtime.evaluate", P, false, TimeoutMs + 1000);
  if (R.isMember("exceptionDetails"))
    throw std::runtime_error("script error in " + Expression + ": " +
                             ToText(R["exceptionDetails"]));
  // An undefined result carries no value and becomes null.
  return R["result"].get("value", Json::Value());
}

// Polls inside the page every 10 ms and returns the first truthy value, or null when time is up.
// An expression that throws counts as not ready yet. With 5000 ms, Eval gets 6000 and Command
// 7000, so the page's own null comes before either limit. The text is placed in parentheses, so it
// must be an expression, not a statement.
Json::Value TChromiumDriver::WaitFor(const std::string& Expression, int TimeoutMs) {
  return Eval("new Promise(function (done) { var until = Date.now() + " +
                  std::to_string(TimeoutMs) + "; (function look() { var v; try { v = (" +
                  Expression +
                  "); } catch (e) { v = null; } if (v) done(v); else if (Date.now() > until) "
                  "done(null); else setTimeout(look, 10); })(); })",
              TimeoutMs + 1000);
}

void TChromiumDriver::Key(const std::string& Key, bool Shift) {
  struct TKey {
    const char* Name;
    int Code;
    const char* CodeName;
  };
  static const TKey Keys[] = {{"ArrowLeft", 37, "ArrowLeft"},
                              {"ArrowRight", 39, "ArrowRight"},
                              {"PageUp", 33, "PageUp"},
                              {"PageDown", 34, "PageDown"},
                              {"Home", 36, "Home"},
                              {"End", 35, "End"},
                              {" ", 32, "Space"},
                              {"l", 76, "KeyL"}};
  Json::Value P;
  P["key"] = Key;
  // 8 is the protocol's bit for Shift.
  P["modifiers"] = Shift ? 8 : 0;
  // A key missing from the table is still sent, but without the two code fields.
  for (const TKey& K : Keys)
    if (Key == K.Name) {
      P["windowsVirtualKeyCode"] = K.Code;
      P["code"] = K.CodeName;
    }
  P["type"] = "keyDown";
  Command("Input.dispatchKeyEvent", P);
  // The same fields serve for the release, so both events describe one key.
  P["type"] = "keyUp";
  Command("Input.dispatchKeyEvent", P);
}

void TChromiumDriver::Drag(double X, double Y, double ToX) {
  Json::Value P;
  P["x"] = X;
  P["y"] = Y;
  P["button"] = "left";
  P["buttons"] = 1;
  P["clickCount"] = 1;
  P["type"] = "mousePressed";
  Command("Input.dispatchMouseEvent", P);
  const int Steps = 5;
  for (int i = 1; i <= Steps; ++i) {
    P["type"] = "mouseMoved";
    // From 100 to 200 the moves go to 120, 140, 160, 180 and 200. The last is exactly the target,
    // and the release below happens there because x is kept.
    P["x"] = X + (ToX - X) * i / Steps;
    Command("Input.dispatchMouseEvent", P);
  }
  P["type"] = "mouseReleased";
  // No button is held any more, while the button field still names the one released.
  P["buttons"] = 0;
  Command("Input.dispatchMouseEvent", P);
}
