/*
 * Builds the config editor's field catalogues for the server and node modules, returning each as a
 * freshly built vector of ConfigField records in form order. Every record goes through the local
 * Field helper, which derives the Secret flag from IsSecretKey and sets Hint to "default" for
 * tool-path keys, so catalogue entries never set either by hand. FieldsForModule picks a catalogue
 * by the module's kind, and FieldKindName turns a kind into the word the catalogues use.
 */
#include "config/fields.h"

#include "utils/runtime/settings.h"

namespace config {

const char* FieldKindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::kString:
      return "string";
    case FieldKind::kBool:
      return "bool";
    case FieldKind::kInt:
      return "int";
    case FieldKind::kEnum:
      return "enum";
    case FieldKind::kPathTranslators:
      return "pathTranslators";
  }
  // Reached only when kind holds a value outside the five enumerators, such as one cast from a
  // stray integer; such a kind is named "string".
  return "string";
}

// Exact, case-sensitive comparison: "ApiKey" or "apikey" is not masked.
bool IsSecretKey(std::string_view key) {
  return key == "authSecretKey" || key == "seededApiKey" || key == "apiKey";
}

namespace {

constexpr FieldKind kString = FieldKind::kString;
constexpr FieldKind kBool = FieldKind::kBool;
constexpr FieldKind kInt = FieldKind::kInt;

// Tool paths may stay empty: the module then finds the tool itself, which the hint says.
bool IsToolPathKey(std::string_view key) {
  return key == "handbrakePath" || key == "ffmpegPath" || key == "mkvpropeditPath" ||
         key == "ccextractorPath" || key == "unmappedNodeCache";
}

// Secret and Hint are computed before the braced initializer runs, because that initializer moves
// key into the record first and later reads would see a moved-from string.
ConfigField Field(std::string key, std::string label, FieldKind type, ConfigValue default_value,
                  std::string description, std::vector<std::string> options = {}) {
  const bool secret = IsSecretKey(key);
  std::string hint = IsToolPathKey(key) ? "default" : "";
  return ConfigField{std::move(key),         std::move(label),   type,   std::move(default_value),
                     std::move(description), std::move(options), secret, std::move(hint)};
}

}  // namespace

// Built anew at every call: callers edit what they get (the editor's defaults), and that must not
// leak into the next call.
std::vector<ConfigField> GetServerFields() {
  // Each default's alternative must match its kind, because the editor turns text back into a
  // value by the default's kind. The ports are therefore strings like "8266", and maxLogSizeMB is
  // written as std::int64_t{10} to hold the int64 alternative.
  return {
      Field("serverPort", "Server Port", kString, "8266",
            "Port for server API and node communication"),
      Field("webUIPort", "Web UI Port", kString, "8265", "Port for web interface"),
      Field("serverIP", "Server IP", kString, "0.0.0.0", "IP address to bind to"),
      Field("serverBindIP", "Server Bind IP", kBool, false, "Enable IP binding"),
      Field("serverDualStack", "Server Dual Stack", kBool, false, "Enable IPv4/IPv6 dual stack"),
      Field("handbrakePath", "HandBrake Path", kString, "", "Path to HandBrakeCLI executable"),
      Field("ffmpegPath", "FFmpeg Path", kString, "", "Path to ffmpeg executable"),
      Field("mkvpropeditPath", "MKVPropEdit Path", kString, "", "Path to mkvpropedit executable"),
      Field("ccextractorPath", "CCExtractor Path", kString, "", "Path to ccextractor executable"),
      Field("openBrowser", "Open Browser on Start", kBool, true,
            "Automatically open web UI in browser"),
      Field("auth", "Enable Authentication", kBool, false, "Enable user authentication"),
      Field("authSecretKey", "Auth Secret Key", kString, "",
            "Secret key for authentication (auto-generated)"),
      Field("maxLogSizeMB", "Max Log Size (MB)", kInt, std::int64_t{10},
            "Maximum log file size in MB"),
  };
}

// The pathTranslators default is a list holding one object with empty "server" and "node", which
// gives the editor one blank row. The default priority is -1, the low end of its described range.
std::vector<ConfigField> GetNodeFields() {
  return {
      Field("nodeName", "Node Name", kString, "", "Display name for this node"),
      Field("serverURL", "Server URL", kString, "",
            "URL of Keldo server (e.g., http://localhost:8266)"),
      Field("apiKey", "API Key", kString, "", "API key for server authentication"),
      Field("nodeType", "Node Type", FieldKind::kEnum, "mapped",
            "Check https://docs.keldo.example for more info", {"mapped", "unmapped"}),
      Field("pathTranslators", "Path Translators", FieldKind::kPathTranslators,
            ConfigList{ConfigObject{{"server", ""}, {"node", ""}}}, "Map server paths to node paths"),
      Field("handbrakePath", "HandBrake Path", kString, "", "Path to HandBrakeCLI executable"),
      Field("ffmpegPath", "FFmpeg Path", kString, "", "Path to ffmpeg executable"),
      Field("mkvpropeditPath", "MKVPropEdit Path", kString, "", "Path to mkvpropedit executable"),
      Field("unmappedNodeCache", "Unmapped Node Cache Path", kString, "",
            "Cache directory for unmapped node"),
      Field("priority", "Priority", kInt, std::int64_t{-1}, "Node priority (-1 to 100)"),
      Field("maxLogSizeMB", "Max Log Size (MB)", kInt, std::int64_t{10},
            "Maximum log file size in MB"),
      Field("startPaused", "Start Paused", kBool, false, "Start node in paused state"),
  };
}

std::vector<ConfigField> FieldsForModule(const std::string& module_name) {
  // Any module whose kind is not server, including an unknown name such as "Other", gets the 12
  // node fields.
  return utils::KindOfModule(module_name) == utils::ModuleKind::kServer ? GetServerFields()
                                                                      : GetNodeFields();
}

}  // namespace config
