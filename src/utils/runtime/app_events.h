#pragma once
// Events the user may want to hear about even with no window open: the module stopped without
// being asked, it could not be started, a save of its config failed. The supervisor and the
// config editor publish them; the tray program listens and turns them into desktop
// notifications. The launcher has no listener, so publishing there does nothing.
//
// A worker that cannot start ends the process within milliseconds, before the tray is up. So a
// program that will listen says so first (ExpectAppEventListener); events published before its
// listener exists are kept and handed to it when it is set, and AwaitAppEvents lets the one who
// is about to end the process wait, bounded, until they were.
//
// Threads: every function from any thread. The listener runs on the publisher's thread (or the
// setter's, for kept events), one event at a time, and must not block for long or publish. It is
// never called after SetAppEventListener replaced it and returned. Failure: none; with no
// listener and none expected an event is dropped.

#include <chrono>
#include <functional>
#include <string>

namespace utils {

enum class AppEventKind {
  kWorkerStopped,      // the worker ended by itself; exit_status is the process's coming status
  kWorkerStartFailed,  // the worker could not be started; detail says why
  kConfigSaveFailed,   // a save from the window failed; detail is the error's text
};

struct AppEvent {
  AppEventKind kind;
  int exit_status = 0;
  std::string detail;
};

using AppEventListener = std::function<void(const AppEvent&)>;

// Whether a listener is on its way. Set true before the supervisor starts; set false when it
// will not come after all (no tray), which drops kept events and releases AwaitAppEvents.
void ExpectAppEventListener(bool expected);
// Sets (or with an empty function clears) the one listener; hands it the kept events.
void SetAppEventListener(AppEventListener listener);
void PublishAppEvent(const AppEvent& event);
// Waits until no published event is still waiting for its listener, or `timeout` passed.
void AwaitAppEvents(std::chrono::milliseconds timeout);

}  // namespace utils
