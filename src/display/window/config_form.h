#pragma once
// The config editor's model: one form state for the whole process (`configFormState`), filled
// once from the module's config file or the catalogue's defaults (InitConfigForm) and merged back
// into the file on save (SaveConfig). It knows nothing of drawing; the Configuration tab's view
// draws these states and turns clicks into calls.
//
// Threads: the form belongs to the window's frame loop, one window at a time. The one exception
// is the status line, which the "Save & Restart" task also writes: it is read and written only
// as one guarded value (Status/SetStatus), so a message is never drawn in another's colour.
// Failures: file errors become log lines and the status line; nothing throws.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/fields.h"
#include "display/window/window_theme.h"
#include "utils/base/result.h"

namespace display {

// A single-line text editor's state. `text` is the value, exact bytes. The view hands the
// toolkit `widget` (the text without NUL bytes, which a C string cannot hold) and writes `text`
// back only on a frame the user edited it, so an untouched editor gives back exactly the bytes
// last set.
struct TextEditor {
  std::string text;
  std::string widget;       // the toolkit's buffer
  std::string widget_from;  // the `text` that `widget` was made from
  bool widget_made = false;
};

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

  // statusMsg and statusColor, published together.
  StatusLine Status() const;
  void SetStatus(StatusLine status);

  PathTranslatorState& AddPathTranslatorRow();

 private:
  mutable std::mutex status_mutex_;
  StatusLine status_;
  std::uint64_t next_row_id_ = 1;
};

// The process's form, used by the window.
extern ConfigFormState configFormState;

inline constexpr const char* kBullet = "\xE2\x80\xA2";  // U+2022 in UTF-8

// Bytes 0: empty; 1 or 2: the text itself; N > 2: N - 2 bullets and the last two bytes.
std::string maskSecret(std::string_view text);

// The field catalogue of the running module (Settings().ModuleName).
std::vector<config::ConfigField> CatalogueFields();

// Fills `form` once; does nothing when it is initialized or the config file watch has not ended.
void InitConfigForm(ConfigFormState& form);
// Validates the form, merges it into the file's current content and writes it. A file that exists
// but cannot be parsed is kept under a name of its own first (config.h). Leaves the status line
// set; returns the write error, if any.
utils::Status SaveConfig(ConfigFormState& form);

}  // namespace display
