#include "config/fields.h"

namespace config {

namespace {

ConfigField Field(std::string key, std::string label, std::string type, ConfigValue default_value,
                  std::string description, std::vector<std::string> options = {}) {
  return ConfigField{std::move(key),           std::move(label),       std::move(type),
                     std::move(default_value), std::move(description), std::move(options)};
}

}  // namespace

// Built anew at every call: callers edit what they get (the editor's defaults), and that must not
// leak into the next call.
std::vector<ConfigField> GetServerFields() {
  return {
      Field("serverPort", "Server Port", "string", "8266",
            "Port for server API and node communication"),
      Field("webUIPort", "Web UI Port", "string", "8265", "Port for web interface"),
      Field("serverIP", "Server IP", "string", "0.0.0.0", "IP address to bind to"),
      Field("serverBindIP", "Server Bind IP", "bool", false, "Enable IP binding"),
      Field("serverDualStack", "Server Dual Stack", "bool", false, "Enable IPv4/IPv6 dual stack"),
      Field("handbrakePath", "HandBrake Path", "string", "", "Path to HandBrakeCLI executable"),
      Field("ffmpegPath", "FFmpeg Path", "string", "", "Path to ffmpeg executable"),
      Field("mkvpropeditPath", "MKVPropEdit Path", "string", "", "Path to mkvpropedit executable"),
      Field("ccextractorPath", "CCExtractor Path", "string", "", "Path to ccextractor executable"),
      Field("openBrowser", "Open Browser on Start", "bool", true,
            "Automatically open web UI in browser"),
      Field("auth", "Enable Authentication", "bool", false, "Enable user authentication"),
      Field("authSecretKey", "Auth Secret Key", "string", "",
            "Secret key for authentication (auto-generated)"),
      Field("maxLogSizeMB", "Max Log Size (MB)", "int", std::int64_t{10},
            "Maximum log file size in MB"),
  };
}

std::vector<ConfigField> GetNodeFields() {
  return {
      Field("nodeName", "Node Name", "string", "", "Display name for this node"),
      Field("serverURL", "Server URL", "string", "",
            "URL of Keldo server (e.g., http://localhost:8266)"),
      Field("apiKey", "API Key", "string", "", "API key for server authentication"),
      Field("nodeType", "Node Type", "enum", "mapped",
            "Check https://docs.keldo.example for more info", {"mapped", "unmapped"}),
      Field("pathTranslators", "Path Translators", "pathTranslators",
            ConfigList{ConfigObject{{"server", ""}, {"node", ""}}},
            "Map server paths to node paths"),
      Field("handbrakePath", "HandBrake Path", "string", "", "Path to HandBrakeCLI executable"),
      Field("ffmpegPath", "FFmpeg Path", "string", "", "Path to ffmpeg executable"),
      Field("mkvpropeditPath", "MKVPropEdit Path", "string", "", "Path to mkvpropedit executable"),
      Field("unmappedNodeCache", "Unmapped Node Cache Path", "string", "",
            "Cache directory for unmapped node"),
      Field("priority", "Priority", "int", std::int64_t{-1}, "Node priority (-1 to 100)"),
      Field("maxLogSizeMB", "Max Log Size (MB)", "int", std::int64_t{10},
            "Maximum log file size in MB"),
      Field("startPaused", "Start Paused", "bool", false, "Start node in paused state"),
  };
}

std::vector<ConfigField> FieldsForModule(const std::string& module_name) {
  return module_name == "Keldo_Server" ? GetServerFields() : GetNodeFields();
}

}  // namespace config
