/*
 * Builds the text of a Desktop Entry shortcut and the strings inside it. DesktopEntryText quotes
 * the program path with QuoteExecArgument and then escapes it with EscapeDesktopValue.
 * DesktopEntryId turns a module name into an entry id. ShortcutCommand checks the file system for
 * a package wrapper to start instead of the program.
 */
#include "display/actions/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace display {
namespace {

// The characters the Desktop Entry format reserves in an Exec argument.
constexpr std::string_view kReservedInExec = " \t\n\r\"'\\><~|&;$*?#`()";

bool IsReservedInExec(char c) { return kReservedInExec.find(c) != std::string_view::npos; }

}  // namespace

std::string ShortcutCommand(std::string_view exe_path) {
  namespace fs = std::filesystem;
  const fs::path exe(exe_path);
  const fs::path module_dir = exe.parent_path();
  const fs::path keldo_dir = module_dir.parent_path();
  const fs::path lib_dir = keldo_dir.parent_path();
  const std::string module = module_dir.filename().string();
  // Example: /usr/lib/keldo/node/X gives module "node", then "keldo", then "lib", which leads to
  // the wrapper /usr/bin/keldo-node-tray.
  if (module.empty() || keldo_dir.filename() != "keldo" || lib_dir.filename() != "lib") {
    return std::string(exe_path);
  }
  const fs::path wrapper = lib_dir.parent_path() / "bin" / ("keldo-" + module + "-tray");
  struct stat st {};
  // The wrapper is used only if it is a regular, executable file; a folder or a non-executable
  // file falls back to the program's own path.
  if (::stat(wrapper.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(wrapper.c_str(), X_OK) != 0) {
    return std::string(exe_path);
  }
  return wrapper.string();
}

std::string DesktopEntryId(std::string_view module_name) {
  constexpr std::string_view kPrefix = "Keldo_";
  std::string_view rest = module_name;
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  // An id element holds letters, digits and underscores only.
  std::string element;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    element += ok ? c : '_';
  }
  // "Keldo_" leaves nothing and becomes "Module"; a leading digit is prefixed too, so "9x" becomes
  // "Module9x".
  if (element.empty() || (element[0] >= '0' && element[0] <= '9')) element = "Module" + element;
  return "org.keldo.Tray." + element;
}

std::string EscapeDesktopValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a space at index 0 becomes \s; later spaces stay as they are.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string QuoteExecArgument(std::string_view argument) {
  bool quote = false;
  // The whole argument is scanned first, so the opening quote is written before any character.
  for (char c : argument) quote = quote || IsReservedInExec(c);
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    // '%' is not in the reserved set: "/opt/100%/x" stays unquoted and becomes "/opt/100%%/x".
    if (c == '%') {
      out += "%%";  // a single % would start a field code
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string DesktopEntryText(std::string_view name, std::string_view exec_path,
                             std::string_view icon_path) {
  // The order matters: quoting comes first, then escaping doubles the backslashes it added, so $
  // becomes \$ and is written as \\$.
  return "\n[Desktop Entry]\nVersion=1.00.00\nName=" + EscapeDesktopValue(name) +
         "\nComment=\nExec=" + EscapeDesktopValue(QuoteExecArgument(exec_path)) +
         "\nIcon=" + EscapeDesktopValue(icon_path) +
         "\nTerminal=false\nType=Application\nCategories=Utility;Application;\n";
}

}  // namespace display
