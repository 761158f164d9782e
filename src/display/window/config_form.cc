#include "display/window/config_form.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/fields.h"
#include "utils/app_events.h"
#include "utils/config_watch.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "utils/text.h"

namespace display {

ConfigFormState configFormState;

StatusLine ConfigFormState::Status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void ConfigFormState::SetStatus(StatusLine status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

PathTranslatorState& ConfigFormState::AddPathTranslatorRow() {
  PathTranslatorState& row = pathTranslators.emplace_back();
  row.id = next_row_id_++;
  return row;
}

bool isSecretField(std::string_view key) {
  return key == "authSecretKey" || key == "seededApiKey" || key == "apiKey";
}

std::string maskSecret(std::string_view text) {
  if (text.size() <= 2) return std::string(text);
  std::string masked;
  masked.reserve((text.size() - 2) * 3 + 2);
  for (std::size_t i = 0; i + 2 < text.size(); ++i) masked += kBullet;
  masked.append(text.substr(text.size() - 2));
  return masked;
}

namespace {

nlohmann::json ToJson(const config::ConfigValue& value);

struct JsonVisitor {
  nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
  nlohmann::json operator()(bool b) const { return b; }
  nlohmann::json operator()(double d) const {
    // As in the file: whole numbers without a fraction.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
      return static_cast<std::int64_t>(d);
    }
    return d;
  }
  nlohmann::json operator()(std::int64_t i) const { return i; }
  nlohmann::json operator()(const std::string& s) const { return s; }
  nlohmann::json operator()(const config::ConfigList& list) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : list) out.push_back(ToJson(v));
    return out;
  }
  nlohmann::json operator()(const config::ConfigObject& object) const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : object) out[k] = ToJson(v);
    return out;
  }
  nlohmann::json operator()(const config::PathTranslatorList& list) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : list) {
      out.push_back({{"server", p.Server}, {"node", p.Node}});
    }
    return out;
  }
};

nlohmann::json ToJson(const config::ConfigValue& value) {
  return std::visit(JsonVisitor{}, value.value);
}

std::string NumberText(double d) {
  // Whole numbers print as plain digits while a double still holds every digit of them.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace

std::string ValueText(const config::ConfigValue& value) {
  if (const auto* s = value.get_if<std::string>()) return *s;
  if (const auto* b = value.get_if<bool>()) return *b ? "true" : "false";
  if (const auto* i = value.get_if<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = value.get_if<double>()) return NumberText(*d);
  if (value.is<std::nullptr_t>()) return {};
  return ToJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> IntegerValue(const config::ConfigValue& value) {
  if (const auto* i = value.get_if<std::int64_t>()) return *i;
  if (const auto* d = value.get_if<double>()) {
    // Truncating a double outside the 64-bit range is undefined; such a value has no integer.
    const double t = std::trunc(*d);
    if (!std::isfinite(t) || t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
  }
  if (const auto* s = value.get_if<std::string>()) return utils::ParseInt64(utils::TrimSpace(*s));
  return std::nullopt;
}

std::vector<config::ConfigField> CatalogueFields() {
  return config::FieldsForModule(utils::Settings().ModuleName);
}

namespace {

const config::ConfigValue* Find(const config::ConfigMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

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

}  // namespace

void InitConfigForm(ConfigFormState& form) {
  if (form.initialized || !utils::ConfigFileReady.load()) return;
  form.scrollList = ScrollList{};
  utils::Log("Initializing config form for module: " + utils::Settings().ModuleName);
  config::ConfigMap file;
  if (auto read = config::ReadFullConfig(); read) {
    file = std::move(read.value());
  } else {
    utils::Log("Error loading config: " + read.error().message);
  }
  const std::vector<config::ConfigField> catalogue = CatalogueFields();
  for (const config::ConfigField& field : catalogue) {
    const config::ConfigValue* in_file = Find(file, field.Key);
    const config::ConfigValue& source = in_file ? *in_file : field.DefaultValue;
    if (field.Type == "bool") {
      CheckboxState box;
      if (const auto* b = source.get_if<bool>()) box.value = *b;
      form.boolFields[field.Key] = box;
    } else if (field.Type == "enum") {
      form.enumFields[field.Key] = EnumGroup{ValueText(source)};
    } else if (field.Type == "pathTranslators") {
      FillPathTranslators(form, source);
    } else {
      std::string text = ValueText(source);
      TextEditor editor;
      if (isSecretField(field.Key)) {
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
  form.initialized = true;
  utils::Log("Config form initialized with " + std::to_string(catalogue.size()) + " fields");
}

void InitConfigForm() { InitConfigForm(configFormState); }

namespace {

bool Assign(std::optional<std::int64_t> from, std::int64_t& to) {
  if (!from.has_value()) return false;
  to = *from;
  return true;
}

// The value of an "int" field, and whether its text had to be reset.
std::int64_t IntFieldValue(const config::ConfigField& field, const config::ConfigValue* in_file,
                           TextEditor& editor, bool& invalid) {
  invalid = false;
  const std::string_view typed = utils::TrimSpace(editor.text);
  // Fallbacks in order; 0 when neither exists.
  std::int64_t file_value = 0, default_value = 0;
  const bool has_file = in_file != nullptr && Assign(IntegerValue(*in_file), file_value);
  const bool has_default = Assign(IntegerValue(field.DefaultValue), default_value);
  if (typed.empty()) {
    const std::int64_t value = has_default ? default_value : has_file ? file_value : 0;
    editor.text = std::to_string(value);
    return value;
  }
  if (auto parsed = utils::ParseInt64(typed)) return *parsed;
  const std::int64_t value = has_file ? file_value : has_default ? default_value : 0;
  utils::Log("Invalid numeric input for " + field.Key + ", resetting to " + std::to_string(value));
  editor.text = std::to_string(value);
  invalid = true;
  return value;
}

}  // namespace

utils::Status SaveConfig(ConfigFormState& form) {
  utils::Log("Saving config...");
  config::ConfigMap file;
  if (auto read = config::ReadFullConfig(); read) {
    file = std::move(read.value());
  } else {
    utils::Log("Error reloading config for validation: " + read.error().message);
  }
  config::ConfigMap merged = file;
  std::vector<std::string> invalid_labels;
  // A field without a control (the form was never filled) keeps the file's value rather than
  // being overwritten with an empty one.
  for (const config::ConfigField& field : CatalogueFields()) {
    const config::ConfigValue* in_file = Find(file, field.Key);
    if (field.Type == "bool") {
      auto it = form.boolFields.find(field.Key);
      if (it != form.boolFields.end()) merged[field.Key] = it->second.value;
    } else if (field.Type == "enum") {
      auto it = form.enumFields.find(field.Key);
      if (it != form.enumFields.end()) merged[field.Key] = it->second.value;
    } else if (field.Type == "pathTranslators") {
      if (!form.initialized) continue;
      config::PathTranslatorList rows;
      rows.reserve(form.pathTranslators.size());
      for (const auto& row : form.pathTranslators) {
        rows.push_back({row.ServerEditor.text, row.NodeEditor.text});
      }
      merged[field.Key] = std::move(rows);
    } else {
      auto it = form.fields.find(field.Key);
      if (it == form.fields.end()) continue;
      TextEditor& editor = it->second;
      if (field.Type == "int") {
        bool invalid = false;
        merged[field.Key] = IntFieldValue(field, in_file, editor, invalid);
        if (invalid) invalid_labels.push_back(field.Label);
      } else if (isSecretField(field.Key)) {
        auto secret = form.secretValues.find(field.Key);
        if (secret != form.secretValues.end() && editor.text == maskSecret(secret->second)) {
          merged[field.Key] = secret->second;
        } else {
          merged[field.Key] = editor.text;
          form.secretValues[field.Key] = editor.text;
        }
      } else {
        merged[field.Key] = editor.text;
      }
    }
  }
  if (utils::Status written = config::WriteConfig(merged); !written) {
    utils::Log("Error saving config: " + written.error().message);
    form.SetStatus({"Error: " + written.error().message, DangerColor});
    utils::PublishAppEvent({utils::AppEventKind::kConfigSaveFailed, 0, written.error().message});
    return written;
  }
  utils::Log("Config saved successfully");
  if (!invalid_labels.empty()) {
    std::string joined;
    for (const auto& label : invalid_labels) {
      if (!joined.empty()) joined += ", ";
      joined += label;
    }
    form.SetStatus({"Invalid numeric values reset: " + joined, kStatusOrange});
  } else {
    form.SetStatus({"Config saved successfully", kStatusGreen});
  }
  return utils::Status::Ok();
}

utils::Status SaveConfig() { return SaveConfig(configFormState); }

}  // namespace display
