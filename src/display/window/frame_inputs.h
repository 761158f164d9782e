#pragma once
// What one frame of the window shows of the world outside it, taken once per frame by the frame
// loop, so that drawing reads no process-wide state and a test or benchmark hands in its own.
// Plain values; the log text is shared, so a frame's copy costs nothing while the log is
// unchanged. Threads: built and read on the window's frame loop.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/supervision/module_state.h"

namespace display {

// The window log as one frame sees it.
struct FrameLog {
  std::uint64_t generation = 0;
  // Every line followed by "\n" (the window log's text); never null.
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
};

struct WindowFrameInputs {
  std::string module_name;  // "Keldo_Node": selects the node-only badge and the form's fields
  std::string title;        // the module's name as people read it
  std::string version;      // "v1.2.3"; empty when the build has none
  bool config_ready = false;  // the config watch has ended: the editor may read the file
  utils::ModuleState module;
  FrameLog log;
  std::string log_location;    // the logs folder, named under the list
  std::string configs_folder;  // opened by "Open Config Folder"
  bool tray_icon_shown = true;  // some tray shows the icon; else the header says how to quit
  // Set by a source when the window was asked to show again: the frame loop brings it to the
  // front and clears this.
  bool raise = false;
};

// Takes the window log's text again when its generation moved since `log` was taken.
void RefreshFrameLog(FrameLog& log);

// Brings `inputs` up to date from this process: the settings, the version, the config watch,
// utils::ReadModuleState and the window log, whose text is copied only when its generation moved.
void RefreshFrameInputs(WindowFrameInputs& inputs);
// Only the settings' part of that (names, version, folders) and the config watch.
void RefreshSettingsInputs(WindowFrameInputs& inputs);

}  // namespace display
