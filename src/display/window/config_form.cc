/*
 * Builds the config editor's form from the module's config file and writes edits back.
 * InitConfigForm reads the file, fills each catalogue field's control from the file's value or
 * else the field's default, then records a baseline: what each control would write if saved now.
 * SaveConfig reads the file again and computes each field's value through the same FormValue path.
 * A field whose value still equals its baseline takes the file's current value instead, so changes
 * made by another writer survive. The merged map is written, the baseline is taken again, and the
 * status line reports the outcome. Secret fields show a mask while their real text is kept in
 * secretValues.
 */
#include "display/window/config_form.h"

#include <utility>

#include "config/fields.h"
#include "utils/runtime/app_events.h"
#include "config/value_text.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "utils/base/text.h"

namespace display {

using config::FieldKind;
using config::IntegerValue;
using config::ValueText;

// Returns a copy made under the lock, so a caller never sees one message with another's colour.
StatusLine ConfigFormState::Status() const {
  utils::MutexLock lock(&status_mutex_);
  return status_;
}

void ConfigFormState::SetStatus(StatusLine status) {
  utils::MutexLock lock(&status_mutex_);
  status_ = std::move(status);
}

// Ids come from a counter starting at 1 and are never reused within a form, even after the rows
// are cleared. The returned reference is invalidated when the vector next grows.
PathTranslatorState& ConfigFormState::AddPathTranslatorRow() {
  PathTranslatorState& row = pathTranslators.emplace_back();
  row.id = next_row_id_++;
  return row;
}

// Counts bytes, not characters. Example: "abcdef" (6 bytes) gives 4 bullets and "ef". The reserve
// allows 3 bytes per bullet, since U+2022 takes 3 bytes in UTF-8.
std::string maskSecret(std::string_view text) {
  if (text.size() <= 2) return std::string(text);
  std::string masked;
  masked.reserve((text.size() - 2) * 3 + 2);
  for (std::size_t i = 0; i + 2 < text.size(); ++i) masked += kBullet;
  masked.append(text.substr(text.size() - 2));
  return masked;
}

ConfigFile ConfigFileOf(const utils::RuntimeSettings& settings) {
  return ConfigFile{settings.ModuleConfigPath, settings.ConfigsFolder,
                    config::FieldsForModule(settings.ModuleName)};
}

namespace {

// nullptr for a missing key, so callers choose their own fallback.
const config::ConfigValue* Find(const config::ConfigMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Rows are rebuilt from scratch from either a typed PathTranslatorList or a generic list of
// objects with "server" and "node" keys. Non-object elements are skipped, a missing key gives
// empty text, and any other kind of value leaves no rows.
void FillPathTranslators(ConfigFormState& form, const config::ConfigValue& source) {
  form.pathTranslators.clear();
  auto add = [&form](std::string server, std::string node) {
    PathTranslatorState& row = form.AddPathTranslatorRow();
    row.ServerEditor.text = std::move(server);
    row.NodeEditor.text = std::move(node);
  };
  if (const auto* typed = source.get_if<config::PathTranslatorList>()) {
    for (const auto& p : *typed) add(p.Server, p.Node);
    return;
  }
  const auto* list = source.get_if<config::ConfigList>();
  if (list == nullptr) return;
  for (const auto& element : *list) {
    const auto* object = element.get_if<config::ConfigObject>();
    if (object == nullptr) continue;
    const auto* server = Find(*object, "server");
    const auto* node = Find(*object, "node");
    add(server ? ValueText(*server) : std::string(), node ? ValueText(*node) : std::string());
  }
}


// Sets the control of `field` to show `source`.
void FillField(ConfigFormState& form, const config::ConfigField& field,
               const config::ConfigValue& source) {
  if (field.Type == FieldKind::kBool) {
    CheckboxState box;
    // A source that is not a bool leaves the box unchecked.
    if (const auto* b = source.get_if<bool>()) box.value = *b;
    form.boolFields[field.Key] = box;
  } else if (field.Type == FieldKind::kEnum) {
    // The text is taken as is, even when it is not one of the options.
    form.enumFields[field.Key] = EnumGroup{ValueText(source)};
  } else if (field.Type == FieldKind::kPathTranslators) {
    FillPathTranslators(form, source);
  } else {
    std::string text = ValueText(source);
    TextEditor editor;
    // The editor shows only the mask; FormValue later compares the editor's text with the mask to
    // tell whether the user typed a new secret.
    if (field.Secret) {
      editor.text = maskSecret(text);
      form.secretValues[field.Key] = std::move(text);
      form.secretVisible[field.Key] = false;
      form.toggleButtons[field.Key] = Clickable{};
    } else {
      editor.text = std::move(text);
    }
    form.fields[field.Key] = std::move(editor);
  }
}

// Copies only a present value and reports whether it did, so one call both fills and tests.
bool Assign(std::optional<std::int64_t> from, std::int64_t& to) {
  if (!from.has_value()) return false;
  to = *from;
  return true;
}

// The value of a kInt field, and whether its text had to be reset.
std::int64_t IntFieldValue(const config::ConfigField& field, const config::ConfigValue* in_file,
                           TextEditor& editor, bool& invalid) {
  invalid = false;
  const std::string_view typed = utils::TrimSpace(editor.text);
  // Fallbacks in order; 0 when neither exists.
  std::int64_t file_value = 0, default_value = 0;
  const bool has_file = in_file != nullptr && Assign(IntegerValue(*in_file), file_value);
  const bool has_default = Assign(IntegerValue(field.DefaultValue), default_value);
  // Empty text falls back to the default first, then the file's value, and is not marked invalid.
  // Example: with default 8080 and file 9000, empty text becomes "8080".
  if (typed.empty()) {
    const std::int64_t value = has_default ? default_value : has_file ? file_value : 0;
    editor.text = std::to_string(value);
    return value;
  }
  if (auto parsed = utils::ParseInt64(typed)) return *parsed;
  // Unparsable text prefers the file's value over the default. Example: "abc" with file 9000 and
  // default 8080 becomes 9000, is logged and marked invalid.
  const std::int64_t value = has_file ? file_value : has_default ? default_value : 0;
  utils::Log("Invalid numeric input for " + field.Key + ", resetting to " + std::to_string(value));
  editor.text = std::to_string(value);
  invalid = true;
  return value;
}

// What the form would write for `field`; nullopt for a field without a control (the form was
// never filled), which keeps the file's value rather than an empty one. `invalid` is set when a
// number had to be reset.
std::optional<config::ConfigValue> FormValue(ConfigFormState& form,
                                             const config::ConfigField& field,
                                             const config::ConfigValue* in_file, bool& invalid) {
  invalid = false;
  if (field.Type == FieldKind::kBool) {
    auto it = form.boolFields.find(field.Key);
    if (it == form.boolFields.end()) return std::nullopt;
    return config::ConfigValue(it->second.value);
  }
  if (field.Type == FieldKind::kEnum) {
    auto it = form.enumFields.find(field.Key);
    if (it == form.enumFields.end()) return std::nullopt;
    return config::ConfigValue(it->second.value);
  }
  if (field.Type == FieldKind::kPathTranslators) {
    // The path translators have no per-key control, so only the form's initialized flag tells
    // whether there is anything to write.
    if (!form.initialized) return std::nullopt;
    config::PathTranslatorList rows;
    rows.reserve(form.pathTranslators.size());
    for (const auto& row : form.pathTranslators) {
      rows.push_back({row.ServerEditor.text, row.NodeEditor.text});
    }
    return config::ConfigValue(std::move(rows));
  }
  auto it = form.fields.find(field.Key);
  if (it == form.fields.end()) return std::nullopt;
  TextEditor& editor = it->second;
  if (field.Type == FieldKind::kInt) {
    // May rewrite the editor's text, as IntFieldValue resets empty or invalid input.
    return config::ConfigValue(IntFieldValue(field, in_file, editor, invalid));
  }
  if (field.Secret) {
    auto secret = form.secretValues.find(field.Key);
    // An untouched mask stands for the stored secret. Example: for "abcd" the editor shows two
    // bullets and "cd", and "abcd" is written.
    if (secret != form.secretValues.end() && editor.text == maskSecret(secret->second)) {
      return config::ConfigValue(secret->second);
    }
    // Remembers the typed text as the secret, so later masks and comparisons use it.
    form.secretValues[field.Key] = editor.text;
    return config::ConfigValue(editor.text);
  }
  return config::ConfigValue(editor.text);
}

// Records what every control holds now as the form's unedited state.
void TakeBaseline(ConfigFormState& form, const ConfigFile& file, const config::ConfigMap& on_disk) {
  // Uses FormValue, so the baseline holds exactly what a save would write. Fields without a
  // control get no entry, and reset-number flags are ignored.
  form.baseline.clear();
  for (const config::ConfigField& field : file.catalogue) {
    bool invalid = false;
    if (std::optional<config::ConfigValue> value =
            FormValue(form, field, Find(on_disk, field.Key), invalid)) {
      form.baseline.emplace(field.Key, std::move(*value));
    }
  }
}

}  // namespace

void InitConfigForm(ConfigFormState& form, const ConfigFile& file) {
  if (form.initialized) return;
  // The scroll position starts at the top for each fill.
  form.scrollList = ScrollList{};
  utils::Log("Initializing config form for " + file.path);
  config::ConfigMap on_disk;
  form.loadError.clear();
  form.notAsStored.clear();
  if (auto read = config::ReadConfigFileWithReport(file.path); read) {
    on_disk = std::move(read->values);
    // Values the file holds as bytes that are not text: named beside their fields until a save.
    form.notAsStored.insert(read->not_as_stored.begin(), read->not_as_stored.end());
  } else {
    utils::Log("Error loading config: " + read.error().message);
    // On a read failure on_disk stays empty, so every field shows its catalogue default.
    form.loadError = read.error().message;
  }
  for (const config::ConfigField& field : file.catalogue) {
    const config::ConfigValue* in_file = Find(on_disk, field.Key);
    FillField(form, field, in_file ? *in_file : field.DefaultValue);
  }
  // Set before TakeBaseline because FormValue gives nothing for path translators until the form is
  // initialized.
  form.initialized = true;
  TakeBaseline(form, file, on_disk);
  utils::Log("Config form initialized with " + std::to_string(file.catalogue.size()) + " fields");
}

utils::Status SaveConfig(ConfigFormState& form, const ConfigFile& file) {
  utils::Log("Saving config...");
  config::ConfigMap on_disk;
  // A failed reload is only logged; the merge then starts from an empty map, so only catalogue
  // fields are written.
  if (auto read = config::ReadConfigFile(file.path); read) {
    on_disk = std::move(read.value());
  } else {
    utils::Log("Error reloading config for validation: " + read.error().message);
  }
  // Starts from the file's content, so keys outside the catalogue are kept.
  config::ConfigMap merged = on_disk;
  std::vector<std::string> invalid_labels;
  for (const config::ConfigField& field : file.catalogue) {
    const config::ConfigValue* in_file = Find(on_disk, field.Key);
    bool invalid = false;
    std::optional<config::ConfigValue> value = FormValue(form, field, in_file, invalid);
    // A field with no control keeps whatever the file holds, or stays absent.
    if (!value) continue;
    const auto base = form.baseline.find(field.Key);
    // Another writer may have changed a field the user left alone since the form was filled:
    // its control takes the file's current value, written in the catalogue's type as any is.
    if (!invalid && in_file != nullptr && base != form.baseline.end() && base->second == *value) {
      FillField(form, field, *in_file);
      value = FormValue(form, field, in_file, invalid);
    }
    if (invalid) invalid_labels.push_back(field.Label);
    merged[field.Key] = std::move(*value);
  }
  config::WriteOutcome outcome;
  // On failure the error goes to the status line and an app event, and the baseline is not
  // retaken.
  if (utils::Status written = config::WriteConfigFile(file.path, file.folder, merged, &outcome);
      !written) {
    utils::Log("Error saving config: " + written.error().message);
    form.SetStatus({"Error: " + written.error().message, DangerColor});
    utils::PublishAppEvent({utils::AppEventKind::kConfigSaveFailed, 0, written.error().message});
    return written;
  }
  utils::Log("Config saved successfully");
  form.loadError.clear();
  form.notAsStored.clear();  // written as shown now
  // The baseline is taken against what was just written, so the next save compares with it.
  TakeBaseline(form, file, merged);
  std::string joined;
  // Example: labels "Port" and "Timeout" become "Port, Timeout".
  for (const auto& label : invalid_labels) {
    if (!joined.empty()) joined += ", ";
    joined += label;
  }
  // A kept previous file outranks reset numbers, whose labels are appended to that message;
  // success is reported only when nothing else applies.
  if (!outcome.kept_not_as_stored.empty()) {
    form.SetStatus({"Config saved; the previous file, whose text was not all valid, was kept as " +
                        outcome.kept_not_as_stored +
                        (joined.empty() ? "" : "; invalid numeric values reset: " + joined),
                    kStatusOrange});
  } else if (!outcome.kept_unreadable.empty()) {
    form.SetStatus({"Config saved; the unreadable previous file was kept as " +
                        outcome.kept_unreadable +
                        (joined.empty() ? "" : "; invalid numeric values reset: " + joined),
                    kStatusOrange});
  } else if (!invalid_labels.empty()) {
    form.SetStatus({"Invalid numeric values reset: " + joined, kStatusOrange});
  } else {
    form.SetStatus({"Config saved successfully", kStatusGreen});
  }
  return utils::Status::Ok();
}

}  // namespace display
