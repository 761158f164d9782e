/*
 * Builds a throwaway installed copy of a program, then works out the environment and launch
 * options for running it. The constructor resolves the temporary folder's real path and derives
 * every path from it. It then creates the folders, copies the program, the window program when it
 * exists, the two demo icons and an optional entry file, and links the runtime. Each step reports
 * its failure through EXPECT_FALSE and the rest still run. Env and Run only combine the stored
 * strings.
 */
#include "testing/installation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace testkit {

namespace fs = std::filesystem;

const utils::Environment& SanitizerEnv() {
  // Worked out on the first call only. ASAN and UBSAN settings are passed on only when set, but
  // TSAN always is: with it unset the entry is "TSAN_OPTIONS=report_thread_leaks=0", and with
  // "halt_on_error=1" it is "TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0".
  static const utils::Environment env = [] {
    utils::Environment e;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) e.push_back(std::string(name) + "=" + value);
    }
    const char* tsan = getenv("TSAN_OPTIONS");
    e.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") +
                "report_thread_leaks=0");
    return e;
  }();
  return env;
}

Installation::Installation(const InstallOptions& options) {
  std::error_code ec;
  // canonical resolves symlinks in the temporary path, so every path derived below is absolute and
  // free of links.
  root = fs::canonical(dir.path(), ec).string();
  EXPECT_FALSE(ec) << "no temporary folder: " << ec.message();
  apps = root + "/apps";
  app = apps + "/" + options.module;
  exe = app + "/" + options.exe_name;
  home = root + "/home";
  data = root + "/data";
  bin = root + "/bin";
  // apps and app are made as parents of these; data is only named here and not created.
  for (const std::string& folder : {app + "/runtime", app + "/assets", home, bin}) {
    fs::create_directories(folder, ec);
    EXPECT_FALSE(ec) << folder << ": " << ec.message();
  }
  // The same error code is overwritten by each step, so each EXPECT checks its own step only.
  fs::copy_file(options.program, exe, ec);
  EXPECT_FALSE(ec) << options.program << ": " << ec.message();
  // The tray program's window runs as a program of its own beside it, built in the same folder.
  const fs::path window = fs::path(options.program).parent_path() / "keldo-tray-window";
  if (fs::exists(window)) {
    fs::copy_file(window, app + "/keldo-tray-window", ec);
    EXPECT_FALSE(ec) << window << ": " << ec.message();
  }
  // The link points at options.runtime as given; whether that target exists is not checked.
  fs::create_symlink(options.runtime, app + "/runtime/" + options.module + "_Runtime", ec);
  EXPECT_FALSE(ec) << "runtime link: " << ec.message();
  for (const char* icon : {"favicon.ico", "favicon-warning.ico"}) {
    fs::copy_file(std::string(KELDO_TEST_SOURCE "/demo/assets/") + icon, app + "/assets/" + icon,
                  ec);
    EXPECT_FALSE(ec) << icon << ": " << ec.message();
  }
  if (!options.entry_source.empty()) {
    // The production entry sits inside the program's folder, and the development entry sits in a
    // shared apps/node folder; neither parent exists yet, hence the create_directories.
    entry = options.layout == InstallOptions::Layout::kProduction ? app + "/srcug/main.js"
                                                                  : apps + "/node/srcjs/main.js";
    fs::create_directories(fs::path(entry).parent_path(), ec);
    fs::copy_file(options.entry_source, entry, ec);
    EXPECT_FALSE(ec) << options.entry_source << ": " << ec.message();
  }
}

void Installation::WriteIcon(const std::string& name, const std::string& bytes) const {
  // Any existing file is truncated, and a failed write is not reported.
  std::ofstream(app + "/assets/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

utils::Environment Installation::Env(std::initializer_list<std::string> extra) const {
  // bin comes first on PATH so programs put there shadow the system's; the order is the base
  // entries, then sanitizer settings, then extra, and duplicate names are not merged.
  utils::Environment env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home,
                            "KELDO_TEST_DIR=" + root};
  env.insert(env.end(), SanitizerEnv().begin(), SanitizerEnv().end());
  env.insert(env.end(), extra);
  return env;
}

ProgramOptions Installation::Run(utils::Environment env) const {
  // Only these three fields are set; the rest keep ProgramOptions' defaults.
  return ProgramOptions{.exe = exe, .working_dir = root, .env = std::move(env)};
}

}  // namespace testkit
