/*
 * Works out where the running program lives and what it runs, then hands the result over as the
 * runtime settings. ConfigurePaths reads the executable's link and the working directory, takes
 * the module names from the executable's file name, and picks ExeDir. It lets the Flatpak sandbox
 * root and then the rootDataPath variable override the data root. Finding main.js chooses the
 * production or development layout, and the log and config paths follow from that choice. Any step
 * that yields no value logs and calls FatalError; EnsureFolder stands apart from all this.
 */
#include "utils/runtime/paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "utils/base/path_ops.h"
#include "utils/runtime/flatpak.h"
#include "utils/runtime/log.h"
#include "utils/runtime/process_exit.h"
#include "utils/runtime/settings.h"
#include "utils/runtime/web_ui_port.h"

namespace utils {
namespace {

// Whether a query of `path` fails with "no such file or directory". Any other outcome (found,
// or failed for another reason) counts as present, so an unreadable layout is not mistaken for
// a missing one.
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  // readlink writes no terminating null and returns the byte count, so the resize to n is what
  // trims the buffer to the path.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<std::string> WorkingDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return SysError("getwd", errno);
  // getcwd leaves a null-terminated string in the buffer; cutting at the first '\0' drops the
  // unused rest.
  buf.resize(buf.find('\0'));
  return buf;
}

// Sets MainJsPath and IsProd, or ends the process: without an entry file there is nothing to run.
void LoadMainJsPath(RuntimeSettings& s) {
  const std::string production = s.ExeDir + "/srcug/main.js";
  const std::string development =
      s.AppsDir + "/" + std::string(ModuleFolder(s.ModuleName)) + "/srcjs/main.js";
  if (!Missing(production)) {
    s.MainJsPath = production;
    s.IsProd = true;
  } else if (!Missing(development)) {
    s.MainJsPath = development;
    s.IsProd = false;
  } else {
    Log("Unable to find Keldo main.js file");
    FatalError();
  }
  Log("Found Keldo entry file:" + s.MainJsPath);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

ModuleNames DeriveModuleNames(std::string_view exe_path) {
  std::string_view name = BaseName(exe_path);
  // For a base name "Keldo_Tray.exe", the launch name becomes "Keldo_Tray", the module name
  // "Keldo", and is_tray is set.
  if (std::size_t exe = name.find(".exe"); exe != std::string_view::npos) {
    name = name.substr(0, exe);
  }
  ModuleNames names;
  names.launch_binary_name = std::string(name);
  if (std::size_t tray = name.find("_Tray"); tray != std::string_view::npos) {
    names.is_tray = true;
    name = name.substr(0, tray);
  }
  names.module_name = std::string(name);
  return names;
}

std::string_view ModuleFolder(std::string_view module_name) {
  return KindOfModule(module_name) == ModuleKind::kServer ? "be" : "node";
}

void ConfigurePaths() {
  RuntimeSettings s;

  Result<std::string> exe = ExecutablePath();
  if (!exe) {
    Log("Error:" + exe.error().message);
    FatalError();
  }
  s.ExePath = *exe;
  Log(s.ExePath);

  ModuleNames names = DeriveModuleNames(s.ExePath);
  s.ModuleName = names.module_name;
  s.LaunchBinaryName = names.launch_binary_name;
  s.IsTray = names.is_tray;
  Log(s.IsTray ? "Running in tray" : "Running in console");

  Result<std::string> cwd = WorkingDirectory();
  if (!cwd) {
    Log("Error:" + cwd.error().message);
    FatalError();
  }
  // When the marker sits in the working directory, that directory is a development checkout and
  // becomes ExeDir; otherwise ExeDir is the executable's folder.
  s.ExeDir = Missing(JoinPath({*cwd, kSourceFolderMarker})) ? ParentDir(s.ExePath) : *cwd;
  s.AppsDir = ParentDir(s.ExeDir);
  s.RootDataPath = s.AppsDir;

  if (IsFlatpak()) {
    std::string sandbox_root = FlatpakRootDataPath(s.ModuleName);
    if (!sandbox_root.empty()) s.RootDataPath = sandbox_root;
  }
  // This runs after the Flatpak step, so a non-empty rootDataPath wins over the sandbox root, and
  // an empty one is ignored.
  if (const char* override_root = ::getenv("rootDataPath");
      override_root != nullptr && *override_root != '\0') {
    s.RootDataPath = override_root;
  }

  s.NodeExePath = s.ExeDir + "/runtime/" + s.ModuleName + "_Runtime";
  s.IcoPath = s.ExeDir + "/assets/favicon.ico";

  // This must come after ExeDir, AppsDir and ModuleName are set, because it builds both candidate
  // paths from them; the IsProd it sets then picks the layout below.
  LoadMainJsPath(s);

  if (s.IsProd) {
    s.LogLocation = JoinPath({s.RootDataPath, "logs"});
    s.ConfigsFolder = s.RootDataPath + "/configs";
  } else {
    const std::string_view folder = ModuleFolder(s.ModuleName);
    s.LogLocation = JoinPath({s.RootDataPath, folder, "logs"});
    s.ConfigsFolder = JoinPath({s.RootDataPath, folder, "configs"});
  }
  s.ModuleConfigPath = s.ConfigsFolder + "/" + s.ModuleName + "_Config.json";
  s.HideOnStartFile = s.ConfigsFolder + "/HideTrayWinOnStart.txt";

  // ModuleConfigPath must already be built here; the port is stored before SetSettings makes the
  // settings visible.
  WebUIPort.store(getWebUIPort(s.ModuleConfigPath));

  Log("ExeDir:" + s.ExeDir);
  Log("AppsDir:" + s.AppsDir);
  Log("RootDataPath:" + s.RootDataPath);
  Log("IcoPath:" + s.IcoPath);
  Log("NodeExePath:" + s.NodeExePath);
  Log("MainJsPath:" + s.MainJsPath);
  Log("LogLocation:" + s.LogLocation);
  Log("ModuleName:" + s.ModuleName);
  Log(std::string("IsProd:") + Bool(s.IsProd));
  Log(std::string("IsTray:") + Bool(s.IsTray));
  Log("ExePath:" + s.ExePath);
  Log("WebUIPort:" + std::to_string(WebUIPort.load()));
  Log("ModuleConfigPath:" + s.ModuleConfigPath);
  Log(std::string("AppVersion:") + AppVersion);

  SetSettings(std::move(s));
}

Status EnsureFolder(const std::string& folder, mode_t mode) {
  // Create from the top down so that every missing parent gets the mode, not just the leaf.
  std::size_t pos = 0;
  // pos starts at 0, so the first search skips a leading '/'. For "/a/b" the prefixes are "/a",
  // then the whole "/a/b", and then pos is npos and the loop ends.
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string prefix = folder.substr(0, pos);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // An existing prefix that is not a directory can never become one, so the loop stops with
      // ENOTDIR.
      return SysError("mkdir " + prefix, ENOTDIR);
    }
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    // Someone else may have created it in between.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SysError("mkdir " + prefix, err);
  }
  return Status::Ok();
}

}  // namespace utils
