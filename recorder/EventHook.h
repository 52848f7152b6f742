// Runs the user's program for an event (--on-event PROGRAM): no shell, the
// event's name as the only argument and its details in the environment
// (NETCAM_EVENT, NETCAM_CAMERA, NETCAM_SINCE, NETCAM_MESSAGE, NETCAM_PICTURE).
//
// The program runs beside the recorder's loop: Run only queues the event, a
// worker thread starts the program (fork and exec; CreateProcess on Windows),
// waits for it and ends it when it runs past its time, so a slow mail server
// never holds up a snapshot. Events run one after the other, in the order they
// came, so "down" is never overtaken by its "up". A run that fails (an exit
// status other than 0, a program that cannot start, one that had to be ended)
// is reported once, with what it wrote on its standard error; its standard
// output goes nowhere.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct TAlertEvent {
  std::string Name;    // "down", "up", "store", ...
  std::string Camera;  // the camera host
  std::string Since;   // local time the reported state began, 2026-12-15T14:32:05
  std::string Message; // one line for people
  std::string Picture; // the last good picture as a real path; empty: none yet
};

// How one run ended.
struct THookResult {
  bool Started = false;  // false: the program could not be started
  bool TimedOut = false; // it ran past its time and was ended
  int ExitStatus = 0;    // its exit status (or the signal's number + 128)
  std::string Error;     // why it could not be started
  std::string Stderr;    // the start of what it wrote on standard error

  bool Failed() const { return !Started || TimedOut || ExitStatus != 0; }
};

// The program as a path that can be started: a name without a slash is looked
// up on PATH. Empty when there is none that can be run.
std::string FindHookProgram(const std::string& Program);

// Runs Program once for Event and waits for it, at most TimeoutMs (then it is
// ended, with whatever it started). On the caller's thread.
THookResult RunHookProgram(const std::string& Program, const TAlertEvent& Event, int TimeoutMs);

class TEventHook {
public:
  // Program: as FindHookProgram returned it.
  explicit TEventHook(std::string AProgram);
  // Drops the events not yet started and waits for the one running (at most
  // its time).
  ~TEventHook();
  TEventHook(const TEventHook&) = delete;
  TEventHook& operator=(const TEventHook&) = delete;

  // Where the report of a failed run goes, one call per line; standard error
  // with the local time unless replaced. Called from the worker.
  std::function<void(const std::string& Line)> Output;
  std::string Title = "recorder";
  // Longest a run may take; set before the first Run.
  int TimeoutMs;

  // Queues the event and returns at once; safe from any thread. When the
  // queue is full (a program that keeps hanging), the oldest waiting event
  // is dropped and said so.
  void Run(const TAlertEvent& Event);
  // Waits until every queued event has run (for tests).
  void Drain();

  const std::string& Program() const { return FProgram; }

private:
  void Work();
  void Report(const std::string& Text);

  std::string FProgram;
  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FIdle;
  std::deque<TAlertEvent> FQueue;
  bool FBusy = false;
  bool FStopping = false;
  std::thread FWorker;
};
