#pragma once
// An installation of a built program in a temporary folder, laid out as users have it:
//
//   <root>/apps/<module>/<exe name>                 a copy of the program (a copy: the program
//                                                   finds its installation through its own path)
//   <root>/apps/<module>/keldo-tray-window          a copy of the window program, when it was
//                                                   built beside the program
//   <root>/apps/<module>/runtime/<module>_Runtime   a link to the JavaScript runtime
//   <root>/apps/<module>/srcug/main.js              the entry file (production layout), or
//   <root>/apps/node/srcjs/main.js                  the entry file (development layout)
//   <root>/apps/<module>/assets/                    the demo's icons
//   <root>/home, <root>/data, <root>/bin            the user's home, a data root, and a folder
//                                                   first on PATH for stand-ins
//
// and the environment a program under test gets: a small known one, nothing of the test runner's
// desktop, plus the sanitizer settings the test itself runs with. Threads: one owner. Failure: a
// file that cannot be put in place is a test failure.

#include <initializer_list>
#include <string>

#include "testing/running_program.h"
#include "testing/test_util.h"
#include "utils/base/environment.h"

namespace testkit {

// The sanitizer settings of this run, to hand to the programs a test starts, decided once. The
// programs end through _exit by design, with finished helper threads that belong to objects never
// destroyed, so ThreadSanitizer's report of unjoined threads at exit is off; races are still
// reported.
const utils::Environment& SanitizerEnv();

struct InstallOptions {
  enum class Layout { kProduction, kDevelopment };
  std::string program = {};                  // the built program copied in
  std::string exe_name = "Keldo_Node_Tray";  // the copy's name
  std::string module = "Keldo_Node";
  std::string entry_source = {};  // copied as the entry file; empty: no entry file
  Layout layout = Layout::kProduction;
  std::string runtime = KELDO_TEST_NODE;  // what runtime/<module>_Runtime links to
};

class Installation {
 public:
  explicit Installation(const InstallOptions& options);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Replaces an icon in assets/.
  void WriteIcon(const std::string& name, const std::string& bytes) const;
  // PATH (bin first), HOME, KELDO_TEST_DIR (for fixtures that leave files), the sanitizer
  // settings, then `extra`.
  utils::Environment Env(std::initializer_list<std::string> extra = {}) const;
  // How to run the program with `env`: from the root folder, the default deadlines.
  ProgramOptions Run(utils::Environment env) const;

  TempDir dir;
  // Folders and files as laid out above; `app` is the program's folder, `entry` is empty
  // without an entry file.
  std::string root, apps, app, exe, entry, home, data, bin;
};

}  // namespace testkit
