#pragma once
// The window: SDL and the ImGui context set up on the thread that runs it, its frames drawn from
// the inputs its source fills in and the intents they return carried out by that source. The
// window program runs one (its process's main thread); tests and benchmarks run one with inputs
// they fill in. At most one window at a time in a process (ImGui's context is a global).

#include <functional>
#include <string>

#include "display/window/config_form.h"
#include "display/window/frame_inputs.h"
#include "utils/base/result.h"

namespace display {

// Where a window's frames come from and where their intents go.
struct WindowSource {
  std::string title;     // the window's title: the module's name
  std::string ico_path;  // the window's icon
  // Brings the frame's inputs up to date; called on the window's thread before every frame.
  std::function<void(WindowFrameInputs&)> refresh;
  // Carries out what a frame asked for; called after every frame.
  std::function<void(const WindowIntents&, WindowFrameInputs&)> act;
  ConfigFormState* form = nullptr;  // the Configuration tab's state; never null
};

// Opens a window fed by `source` on the calling thread and runs it until it closes (the user
// closes it while a tray shows the icon, or CloseWindow). The error names the step of opening
// that failed; none after a normal close. Frames are drawn on events and on RedrawWindow.
utils::Status RunWindow(const WindowSource& source);

}  // namespace display
