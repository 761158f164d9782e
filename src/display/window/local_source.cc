/*
 * Feeds the window from this process's own settings and window log. The constructor fills a start
 * value and wires the source's callbacks to members of this object, so it must outlive the window
 * it feeds. Refresh copies the start value once, then updates the log text and prepares the form
 * each frame; intents go to CarryOut with no-op restart and exit.
 */
#include "display/window/local_source.h"

#include "display/actions/actions.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace display {

LocalWindowSource::LocalWindowSource(WindowTab tab) {
  const utils::RuntimeSettings& settings = utils::Settings();
  start_.tab = tab;
  start_.module_name = settings.ModuleName;
  start_.title = utils::DisplayName(settings.ModuleName);
  start_.config = ConfigFileOf(settings);
  start_.config_ready = true;
  start_.config_present = ConfigPresent(start_.config.path);
  start_.log_location = settings.LogLocation;
  actions_.tasks = &tasks_;
  actions_.restart.restart = [] {};
  actions_.exit = [] {};
  actions_.open = [](const std::string& target) { OpenWithDesktop(target); };
  source_.title = settings.ModuleName;
  source_.ico_path = settings.IcoPath;
  source_.form = &form_;
  source_.refresh = [this](WindowFrameInputs& inputs) {
    // Only the first refresh copies the start value; later frames keep the inputs the window and
    // CarryOut changed.
    if (!started_) {
      inputs = start_;
      started_ = true;
    }
    // The generation first: a text read after it is at least that new (log.h).
    if (const std::uint64_t generation = utils::WindowLogGeneration();
        generation != inputs.log.generation) {
      inputs.log.generation = generation;
      // A new shared text is made only when the generation moved, so an unchanged log costs a
      // frame nothing.
      inputs.log.text = std::make_shared<const std::string>(utils::WindowLogStr());
    }
    PrepareForm(inputs, form_);
  };
  source_.act = [this](const WindowIntents& intents, WindowFrameInputs& inputs) {
    CarryOut(intents, inputs, form_, actions_);
  };
}

// The body runs before any member is destroyed, so every task started through actions_ ends first.
LocalWindowSource::~LocalWindowSource() { tasks_.WaitAll(); }

utils::Status RunLocalWindow(WindowTab tab) {
  LocalWindowSource local(tab);
  return RunWindow(local.source());
}

}  // namespace display
