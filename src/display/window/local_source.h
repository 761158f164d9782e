#pragma once
// A window source over this process's own settings and window log, for tests and benchmarks
// that run the real window (the programs' window is fed over its socket instead): the inputs are
// filled from utils::Settings() and the window log, and intents are carried out as the window
// program does, with a desktop opener and no restart.
//
// Threads: the window's thread; the log may be written from any thread (call RedrawWindow to
// show new lines at once).

#include <memory>

#include "display/window/config_form.h"
#include "display/window/window.h"
#include "display/window/window_tasks.h"

namespace display {

class LocalWindowSource {
 public:
  explicit LocalWindowSource(WindowTab tab);
  LocalWindowSource(const LocalWindowSource&) = delete;
  LocalWindowSource& operator=(const LocalWindowSource&) = delete;
  ~LocalWindowSource();  // waits for the tasks its window started

  const WindowSource& source() const { return source_; }

 private:
  ConfigFormState form_;
  utils::TaskGroup tasks_;
  WindowActions actions_;
  WindowSource source_;
  WindowFrameInputs start_;
  bool started_ = false;
};

// RunWindow over a LocalWindowSource on `tab`.
utils::Status RunLocalWindow(WindowTab tab);

}  // namespace display
