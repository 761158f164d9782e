#pragma once
// One frame of the window: the header (title, version, Exit), the status block (Running and,
// for the node module, Connected badges), the tab bar and the content panel with the selected
// tab's body. Drawn with ImGui into a full-size root window; needs no SDL or GPU, so tests and
// benchmarks run it headless.
//
// Threads: the window's frame loop only. `currentTab` is shared with the tray's menu tasks.

#include <atomic>
#include <functional>

#include "display/actions/actions.h"
#include "display/window/config_form.h"
#include "display/window/config_tab.h"
#include "display/window/frame_inputs.h"
#include "display/window/logs_tab.h"
#include "display/window/window_tasks.h"
#include "display/window/window_ui.h"

namespace display {

// 0: Configuration, anything else: Logs (shown selected only for 1). Outlives every window.
extern std::atomic<int> currentTab;

// Per-window state: made when a window opens, dropped when it ends.
struct WindowFrameState {
  Clickable configTabButton;
  Clickable logsTabButton;
  Clickable exitButton;
  LogsTabState logs;
  ConfigTabView config_view;
};

// What a frame works on besides its own state and inputs; the window passes the process-wide
// ones.
struct WindowFrameDeps {
  ConfigFormState* form = &configFormState;
  utils::TaskGroup* tasks = &WindowTasks();
  const RestartTask* restart = &DefaultRestartTask();
  std::function<void()> exit = [] { ExitNode(); };  // the Exit button
};

// Between ImGui::NewFrame and ImGui::Render: acts on the clicks of the last frame and lays the
// whole window out over io.DisplaySize from `inputs`.
void DrawWindowFrame(const Ui& ui, WindowFrameState& state, const WindowFrameInputs& inputs,
                     const WindowFrameDeps& deps);

}  // namespace display
