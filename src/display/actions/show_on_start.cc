// The show-on-start marker and the desktop shortcut.

#include "display/actions/show_on_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "display/actions/desktop_entry.h"
#include "utils/base/file_ops.h"
#include "utils/base/path_ops.h"
#include "utils/runtime/log.h"
#include "utils/runtime/paths.h"
#include "utils/runtime/settings.h"

namespace display {
namespace {

// The shortcut's two lines go to standard output only, not to the window log.
void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

bool isHiddenOnStart() {
  struct stat st;
  if (::stat(utils::Settings().HideOnStartFile.c_str(), &st) == 0) return true;
  // A marker whose status cannot be read counts as present: only a certain absence shows the
  // window.
  return errno != ENOENT;
}

utils::Status CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::SysError("open " + path, errno);
  (void)::close(fd);  // nothing was written, so a failed close loses nothing
  return utils::Status::Ok();
}

utils::Status DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return utils::SysError("remove " + path, errno);
  return utils::Status::Ok();
}

void showOnStart() {
  utils::Status st = DeleteFile(utils::Settings().HideOnStartFile);
  if (!st) utils::Log("Error deleting ShowOnStartFile : " + st.error().message);
}

void hideOnStart() {
  const utils::RuntimeSettings& s = utils::Settings();
  if (utils::Status st = utils::EnsureFolder(s.ConfigsFolder); !st) {
    utils::Log("Error ensuring configs folder: " + st.error().message);
    return;
  }
  if (utils::Status st = CreateFile(s.HideOnStartFile); !st) {
    utils::Log("Error creating ShowOnStartFile : " + st.error().message);
  }
}

std::string ShowToggleText() { return isHiddenOnStart() ? showText : hideText; }

void CreateDesktopShortcut() {
  const utils::RuntimeSettings& s = utils::Settings();
  const std::string text = DesktopEntryText(s.ModuleName, ShortcutCommand(s.ExePath), s.IcoPath);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    PrintLine("$HOME is not defined");
    return;
  }
  const std::string path = utils::JoinPath({home, "Desktop", s.ModuleName + ".desktop"});
  // 0644: a shortcut file need not be executable.
  if (utils::Status st = utils::WriteWholeFile(path, text, 0644); !st) {
    PrintLine("Error writing file: " + st.error().message);
  }
}

}  // namespace display
