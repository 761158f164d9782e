#pragma once
// One frame of the window: the header (title, version, Exit), the status block (Running and,
// for the node module, Connected badges), the tab bar and the content panel with the selected
// tab's body. A function of its inputs (frame_inputs.h) to the intents it returns, drawn with
// ImGui into a full-size root window; needs no SDL or GPU, so tests and benchmarks run it
// headless with inputs they fill in.
//
// Threads: the window's frame loop only.

#include "display/window/config_form.h"
#include "display/window/config_tab.h"
#include "display/window/frame_inputs.h"
#include "display/window/logs_tab.h"
#include "display/window/window_ui.h"

namespace display {

// Per-window state: made when a window opens, dropped when it ends.
struct WindowFrameState {
  Clickable configTabButton;
  Clickable logsTabButton;
  Clickable exitButton;
  LogsTabState logs;
  ConfigTabView config_view;
};

// Between ImGui::NewFrame and ImGui::Render: turns the clicks of the last frame into the intents
// it returns and lays the whole window out over io.DisplaySize from `inputs`. `form` is the
// Configuration tab's editing state: the frame edits it, its caller fills and saves it.
WindowIntents DrawWindowFrame(const Ui& ui, WindowFrameState& state,
                              const WindowFrameInputs& inputs, ConfigFormState& form);

}  // namespace display
