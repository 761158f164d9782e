#pragma once
// The config editor's model: a form state filled once from the module's config file or the
// catalogue's defaults (InitConfigForm) and merged back into the file on save (SaveConfig). It
// knows nothing of drawing; the Configuration tab's view draws these states and turns clicks
// into intents. The form remembers what each field held when it was filled, so a save writes
// only the fields the user changed and leaves the rest as the file holds them now (the module
// writes its own config too).
//
// Threads: the form belongs to the window's frame loop. The one exception is the status line,
// which the "Save & Restart" task also writes: it is read and written only as one guarded value
// (Status/SetStatus), so a message is never drawn in another's colour.
// Failures: file errors become log lines and the status line; nothing throws.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/fields.h"
#include "display/window/frame_inputs.h"
#include "display/window/text_editor.h"
#include "display/window/window_theme.h"
#include "utils/base/mutex.h"
#include "utils/base/result.h"
#include "utils/runtime/settings.h"

namespace display {

// A button's click state: clicks made while drawing wait here until the next frame acts on them.
class Clickable {
 public:
  void Click() { ++pending_; }
  // True when at least one click is pending; consumes them all.
  bool Clicked() {
    const bool any = pending_ > 0;
    pending_ = 0;
    return any;
  }

 private:
  int pending_ = 0;
};

struct CheckboxState {
  bool value = false;
};

// A single choice among options; `value` need not be one of them.
struct EnumGroup {
  std::string value;
};

// Scroll position of a vertical list, kept across windows.
struct ScrollList {
  float offset = 0;
};

// One row of the path-translator editor. `id` stays with the row when rows above it go, so the
// view's widgets keep their identity.
struct PathTranslatorState {
  TextEditor ServerEditor;
  TextEditor NodeEditor;
  Clickable RemoveBtn;
  std::uint64_t id = 0;
};

struct StatusLine {
  std::string msg;
  Rgba color;
  bool operator==(const StatusLine&) const = default;
};

struct ConfigFormState {
  std::map<std::string, TextEditor> fields;
  std::map<std::string, CheckboxState> boolFields;
  std::map<std::string, EnumGroup> enumFields;
  std::map<std::string, Clickable> toggleButtons;
  std::vector<PathTranslatorState> pathTranslators;
  Clickable addPathTranslatorBtn;
  std::map<std::string, std::string> secretValues;
  std::map<std::string, bool> secretVisible;
  Clickable saveButton;
  Clickable saveRestartButton;
  Clickable openConfigFolderButton;
  bool initialized = false;
  // Why the config file could not be read when the form was filled (it exists but does not
  // parse, for example); empty when it was read or is missing. The tab says so until a save.
  std::string loadError;
  ScrollList scrollList;
  // Fields whose text in the file is not what the form shows (bytes that are not UTF-8 text,
  // read as U+FFFD): the tab names them until a save rewrites them.
  std::set<std::string> notAsStored;
  // What each field's control held as the form was filled or last saved, as SaveConfig would
  // write it: a field whose control still holds that was not edited.
  std::map<std::string, config::ConfigValue> baseline;

  // statusMsg and statusColor, published together.
  StatusLine Status() const;
  void SetStatus(StatusLine status);

  PathTranslatorState& AddPathTranslatorRow();

 private:
  mutable utils::Mutex status_mutex_;
  StatusLine status_ GUARDED_BY(status_mutex_);
  std::uint64_t next_row_id_ = 1;
};

inline constexpr const char* kBullet = "\xE2\x80\xA2";  // U+2022 in UTF-8

// Bytes 0: empty; 1 or 2: the text itself; N > 2: N - 2 bullets and the last two bytes.
std::string maskSecret(std::string_view text);

// The config file of a module installation's settings.
ConfigFile ConfigFileOf(const utils::RuntimeSettings& settings);

// Fills `form` from `file` once; does nothing when it is initialized.
void InitConfigForm(ConfigFormState& form, const ConfigFile& file);
// Validates the form and merges the fields the user edited into the file's current content,
// then writes it. A file that exists but cannot be parsed is kept under a name of its own first
// (config.h). A field not edited takes the file's current value (its control shows it). Leaves the status line set (a
// failure names the store's error, and is published as a notification); returns the error.
utils::Status SaveConfig(ConfigFormState& form, const ConfigFile& file);

}  // namespace display
