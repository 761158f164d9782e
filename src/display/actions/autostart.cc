#include "display/actions/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "display/actions/desktop_entry.h"
#include "utils/base/file_ops.h"
#include "utils/base/path_ops.h"
#include "utils/runtime/paths.h"
#include "utils/runtime/settings.h"

namespace display {
namespace {

// An entry is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The sandbox sets this for every process inside it.
std::string SandboxAppId() { return Env("FLATPAK_ID"); }

std::string ConfigHome() {
  if (SandboxAppId().empty()) {
    const std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
  }
  const std::string home = Env("HOME");
  if (home.empty() || home.front() != '/') return std::string();
  return home + "/.config";
}

std::string ExecCommand() {
  const utils::RuntimeSettings& s = utils::Settings();
  const std::string app_id = SandboxAppId();
  if (app_id.empty()) return QuoteExecArgument(ShortcutCommand(s.ExePath));
  // The program inside the sandbox is started by its launcher on the host.
  const std::string command =
      s.Kind() == utils::ModuleKind::kServer ? "keldo-server-tray" : "keldo-node-tray";
  return "flatpak run --command=" + QuoteExecArgument(command) + " " + QuoteExecArgument(app_id);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

}  // namespace

std::string AutostartEntryPath() {
  const std::string config = ConfigHome();
  if (config.empty()) return std::string();
  return utils::JoinPath(
      {config, "autostart", DesktopEntryId(utils::Settings().ModuleName) + ".desktop"});
}

std::string AutostartEntryText(std::string_view name, std::string_view exec) {
  return "[Desktop Entry]\nType=Application\nName=" + EscapeDesktopValue(name) +
         "\nComment=Started at login by its own menu\nExec=" + EscapeDesktopValue(exec) +
         "\nIcon=org.keldo.Tray\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool IsStartedAtLogin() {
  const std::string path = AutostartEntryPath();
  if (path.empty()) return false;
  auto text = utils::ReadWholeFile(path, kMaxEntryBytes);
  if (!text) return false;
  // Only the main group counts; keys of other groups (actions) do not turn the entry off.
  std::istringstream in(*text);
  bool main_group = false;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (!line.empty() && line.front() == '[') {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

utils::Status SetStartAtLogin(bool enable) {
  const std::string path = AutostartEntryPath();
  if (path.empty()) return utils::Error{"neither XDG_CONFIG_HOME nor HOME names a folder"};
  if (!enable) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return utils::SysError("remove " + path, errno);
    }
    return utils::Status::Ok();
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  // The user's config folder, where it is missing, is private to the user, as the base directory
  // rules ask of whoever creates it.
  if (utils::Status st = utils::EnsureFolder(folder, 0700); !st) return st;
  std::string name = utils::Settings().ModuleName;
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  // Replaced whole, so a session reading it at that moment never sees half an entry.
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  return utils::ReplaceFileAtomically(path, AutostartEntryText(name, ExecCommand()),
                                      exists ? &st : nullptr);
}

}  // namespace display
