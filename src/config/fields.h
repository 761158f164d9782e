#pragma once
// The catalogues of editable fields of each module: which keys the config editor shows, in which
// order, with which captions, kinds, defaults and help texts, and which of them the editor masks
// or hints. Each call builds fresh records. Pure data, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace config {

// How a field is edited: one line of text, a checkbox, one line holding a whole number, one
// choice among Options, or rows of server and node paths.
enum class FieldKind { kString, kBool, kInt, kEnum, kPathTranslators };

// The kind's word as the catalogues name it: "string", "bool", "int", "enum", "pathTranslators".
const char* FieldKindName(FieldKind kind);

struct ConfigField {
  std::string Key;
  std::string Label;
  FieldKind Type = FieldKind::kString;
  ConfigValue DefaultValue;
  std::string Description;
  std::vector<std::string> Options;  // the choices of an kEnum field
  bool Secret = false;               // shown masked until the user asks to see it
  std::string Hint;                  // shown in the empty editor; empty for none
};

// True for the keys whose values are masked wherever they appear: authSecretKey, seededApiKey,
// apiKey. Catalogue records carry it as ConfigField::Secret.
bool IsSecretKey(std::string_view key);

std::vector<ConfigField> GetServerFields();  // 13 fields
std::vector<ConfigField> GetNodeFields();    // 12 fields
// GetServerFields for the module "Keldo_Server", GetNodeFields for every other module.
std::vector<ConfigField> FieldsForModule(const std::string& module_name);

}  // namespace config
