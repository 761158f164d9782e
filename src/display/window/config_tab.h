#pragma once
// The Configuration tab's view: a waiting screen until the config-file watch has ended, then the
// missing-file notice, the Save / Save & Restart / Open Configs Folder buttons, the status line
// and one row per catalogue field. It keeps no state of its own beyond the scroll position it
// restores in a new window: everything it shows and edits is the form (config_form.h).
//
// Each frame first acts on the clicks queued in the form since the last frame, then lays out,
// queueing new clicks. Threads: the window's frame loop only; the restart task and the opener run
// on `tasks`.

#include <imgui.h>

#include "display/window/config_form.h"
#include "display/window/frame_inputs.h"
#include "display/window/window_tasks.h"
#include "display/window/window_ui.h"

namespace display {

// Per-window view state.
struct ConfigTabView {
  bool scroll_restored = false;
};

// Draws the tab into the current ImGui window at the cursor, `size` pixels large; of the inputs
// it reads whether the config is ready and the configs folder.
void RenderConfigTabContent(const Ui& ui, ImVec2 size, const WindowFrameInputs& inputs,
                            ConfigFormState& form, ConfigTabView& view, utils::TaskGroup& tasks,
                            const RestartTask& restart);

}  // namespace display
