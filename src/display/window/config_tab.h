#pragma once
// The Configuration tab's view: a waiting screen until the config-file watch has ended, then the
// missing-file notice, the Save / Save & Restart / Open Configs Folder buttons, the status line
// and one row per catalogue field. It keeps no state of its own beyond the scroll position it
// restores in a new window: everything it shows and edits is the form (config_form.h).
//
// Each frame first turns the clicks queued in the form since the last frame into intents (or the
// form's own edits), then lays out, queueing new clicks. It neither reads nor writes the file:
// its caller fills the form and saves it. Threads: the window's frame loop only.

#include <imgui.h>

#include <string>
#include <string_view>

#include "display/window/config_form.h"
#include "display/window/frame_inputs.h"
#include "display/window/window_ui.h"

namespace display {

// Per-window view state.
struct ConfigTabView {
  bool scroll_restored = false;
};

// The unreadable-file notice's text under its title, as drawn: the error, a line break, what
// Save does.
std::string UnreadableNoticeBody(std::string_view error);

// Draws the tab into the current ImGui window at the cursor, `size` pixels large: a waiting
// screen until the config is ready and the form filled.
void RenderConfigTabContent(const Ui& ui, ImVec2 size, const WindowFrameInputs& inputs,
                            ConfigFormState& form, ConfigTabView& view, WindowIntents& intents);

}  // namespace display
