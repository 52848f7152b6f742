// The configuration file of `recorder --config FILE`: many cameras, one
// process. Hand-edited INI:
//
//   [defaults]            at most once, before the first camera
//   store = /srv/cameras
//   keep-days = 30
//   [camera front-door]
//   host = 10.0.0.5
//
// Keys are the recorder's long options without "--"; a camera's keys override
// the shared ones of [defaults]. Comments are whole lines starting with "#" or
// ";" (both are common in URLs, so never cut from a value). Each camera is
// checked by the same option parser as the one-camera command line, so a
// value the command line refuses is refused here too, and nothing is left to
// fail hours later when a camera starts; only the files it names (url-file,
// password-file) are read when the camera starts, so that a reload picks up a
// changed password.
#pragma once

#include <string>
#include <vector>

#include "recorder/Alerts.h"
#include "recorder/Options.h"

struct TFleetCamera {
  // As written in [camera NAME]; it is also the camera's folder in the store.
  std::string Name;
  // The line of its section header.
  int Line = 0;
  // The merged keys as ParseRecorderOptions reads them (Headless set). The
  // settings of all cameras (store, metrics, alerts, no-latest) are in
  // TFleetConfig, not here.
  TRecorderOptions Options;
  // The name and merged keys as "key=value" lines in a fixed order, so that a
  // reload tells a changed camera from an unchanged one by comparing texts.
  // It holds the URL with its secrets: compare it, never show it.
  std::string Settings;
};

struct TFleetConfig {
  // The file as given.
  std::string Path;
  // The folder holding one folder per camera, as written (relative paths are
  // for the caller to resolve); empty: not given.
  std::string Store;
  // One metrics file for all cameras; empty: none.
  std::string MetricsFile;
  TAlertOptions Alerts;
  bool NoLatest = false;
  // In file order.
  std::vector<TFleetCamera> Cameras;
};

// Text: the file's contents; FileName: how errors name the file. On the first
// mistake returns false with Error "FILE:LINE: reason" ("FILE: reason" for
// the file as a whole) and leaves Config as it was, so that a reload with a
// broken file keeps the configuration that runs. No error repeats a password
// or a secret of a URL.
bool ParseFleetConfig(const std::string& Text, const std::string& FileName, TFleetConfig& Config,
                      std::string& Error);
// Reads the file at Path (UTF-8) and parses it as above.
bool ReadFleetConfig(const std::string& Path, TFleetConfig& Config, std::string& Error);

// Whether Name can be a camera's folder on every system the store may live
// on: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with "." or "-" (no hidden
// folder, no option), not ending with "." (Windows drops it), and not a
// Windows device name (CON, NUL, COM1, ... also with an extension).
bool IsCameraName(const std::string& Name);
