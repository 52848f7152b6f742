// Debian's chromium, headless, driven over its DevTools protocol on a pipe
// (file descriptors 3 and 4 of the browser, NUL-terminated JSON messages): no
// port, no network, nothing but the browser itself.
#pragma once

#include <json/json.h>

#include <string>

class TChromiumDriver {
public:
  // Where the browser is; empty when it is not installed.
  static std::string BrowserPath();

  TChromiumDriver() = default;
  ~TChromiumDriver();
  TChromiumDriver(const TChromiumDriver&) = delete;
  TChromiumDriver& operator=(const TChromiumDriver&) = delete;

  // Starts the browser with one page of Width x Height; false with Why.
  bool Start(std::string& Why, int Width = 1200, int Height = 800);
  // Loads Url and waits for its load event.
  void Navigate(const std::string& Url);
  // Evaluates a JavaScript expression in the page (a promise is awaited);
  // its value. Throws std::runtime_error on a script error or time-out.
  Json::Value Eval(const std::string& Expression, int TimeoutMs = 5000);
  // Waits until Expression is truthy in the page; its value then, or null
  // after TimeoutMs.
  Json::Value WaitFor(const std::string& Expression, int TimeoutMs = 3000);
  // A key as the user presses it: "ArrowRight", "PageUp", " ", "l"...;
  // Shift held when asked.
  void Key(const std::string& Key, bool Shift = false);
  // A press at (X, Y), moved to (ToX, Y) with the button held, released there.
  void Drag(double X, double Y, double ToX);

  // A protocol command on the page's session (or the browser's when
  // Browser); its result. Throws std::runtime_error on an error or time-out.
  Json::Value Command(const std::string& Method, const Json::Value& Params = Json::objectValue,
                      bool Browser = false, int TimeoutMs = 10000);

private:
  Json::Value ReadMessage(int TimeoutMs);
  void Stop();

  int FPid = -1;
  int FToBrowser = -1;
  int FFromBrowser = -1;
  int FNextId = 1;
  std::string FSession;
  std::string FBuffer;
  std::string FProfile;
};
