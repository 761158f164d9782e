#pragma once
// Carrying out what the window's frames ask for (frame_inputs.h's intents), for the window
// program and for tests that drive the view as it does: saving the form, the desktop opener and
// the "Save & Restart" restart task run as short tasks of a utils::TaskGroup the caller owns (a
// task's pauses end early on a stop request), so the frame loop never waits for them.
//
// Threads: the window's frame loop; the tasks on the group's threads.

#include <chrono>
#include <functional>
#include <stop_token>

#include "display/window/config_form.h"
#include "display/window/frame_inputs.h"
#include "utils/base/task_group.h"

namespace display {

// Sleeps `pause`, or less when a stop is requested; true when the full pause passed.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause);

// What "Save & Restart" starts after a successful save: `restart`, then `pause`, then the status
// line "Restarted".
struct RestartTask {
  std::function<void()> restart;
  std::chrono::milliseconds pause{4000};
};

// What carrying out intents needs beyond the frame's inputs and the form.
struct WindowActions {
  utils::TaskGroup* tasks = nullptr;  // openers and the restart task
  RestartTask restart;
  std::function<void()> exit;  // the Exit button
  // Opens a folder or address with the desktop's opener, on one of `tasks`.
  std::function<void(const std::string&)> open;
};

// Before a frame: fills the form once the config watch has ended.
void PrepareForm(const WindowFrameInputs& inputs, ConfigFormState& form);

// After a frame: carries out `intents`. A chosen tab becomes inputs.tab; a save looks again
// whether the config file is there (inputs.config_present). A task that cannot start is one log
// line and the status line.
void CarryOut(const WindowIntents& intents, WindowFrameInputs& inputs, ConfigFormState& form,
              const WindowActions& actions);

// Whether `path` names an existing file (what inputs.config_present says).
bool ConfigPresent(const std::string& path);

}  // namespace display
