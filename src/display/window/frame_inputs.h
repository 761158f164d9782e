#pragma once
// The window as a view: what one frame shows of the world outside it (WindowFrameInputs, one
// value filled by the caller) and what the user asked of that world in the frame
// (WindowIntents, carried out by the caller). Drawing reads nothing else, so the window program
// and a test or benchmark each hand in their own. Plain values; the log text is shared, so a
// frame's copy costs nothing while the log is unchanged. Threads: the window's frame loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/fields.h"
#include "display/window_link/window_wire.h"
#include "utils/supervision/module_state.h"

namespace display {

// The window log as one frame sees it.
struct FrameLog {
  std::uint64_t generation = 0;
  // Every line followed by "\n" (the window log's text); never null.
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
};

// The module's config file, as the form reads and saves it.
struct ConfigFile {
  std::string path;     // the module's config file
  std::string folder;   // its folder, opened by "Open Config Folder"
  std::vector<config::ConfigField> catalogue;  // the module's fields, in the form's order
};

struct WindowFrameInputs {
  WindowTab tab = WindowTab::kConfiguration;
  std::string module_name;  // "Keldo_Node"
  std::string title;        // the module's name as people read it
  std::string version;      // "v1.2.3"; empty when the build has none
  ConfigFile config;
  bool config_ready = false;    // the config watch has ended: the editor may read the file
  bool config_present = false;  // the file exists (else the tab says defaults are shown)
  utils::ModuleState module;
  FrameLog log;
  std::string log_location;     // the logs folder, named under the list
  bool tray_icon_shown = true;  // some tray shows the icon; else the header says how to quit
  // Set by a source when the window was asked to show again: the frame loop brings it to the
  // front and clears this.
  bool raise = false;
};

// What the user asked for in one frame.
struct WindowIntents {
  std::optional<WindowTab> tab;  // a tab button
  bool open_logs_folder = false;
  bool open_configs_folder = false;
  bool save = false;
  bool save_and_restart = false;
  bool exit = false;
  bool operator==(const WindowIntents&) const = default;
};

}  // namespace display
