#pragma once
// The catalogues of editable fields of each module: which keys the config editor shows, in which
// order, with which captions, kinds, defaults and help texts. Each call builds fresh records.

#include <string>
#include <vector>

#include "config/config.h"

namespace config {

struct ConfigField {
  std::string Key;
  std::string Label;
  std::string Type;  // "string", "bool", "int", "enum" or "pathTranslators"
  ConfigValue DefaultValue;
  std::string Description;
  std::vector<std::string> Options;  // the choices of an "enum" field
};

std::vector<ConfigField> GetServerFields();  // 13 fields
std::vector<ConfigField> GetNodeFields();    // 12 fields
// GetServerFields for the module "Keldo_Server", GetNodeFields for every other module.
std::vector<ConfigField> FieldsForModule(const std::string& module_name);

}  // namespace config
