// The desktop opener: `xdg-open <target>` found on PATH, started without a shell so the target
// is one argument whatever it holds, and waited for.

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "display/actions/actions.h"
#include "display/actions/activation_token.h"
#include "utils/base/environment.h"
#include "utils/supervision/spawn.h"

namespace display {

void OpenWithDesktop(const std::string& target) {
  // The shared start gives the opener /dev/null as input, none of our other files (the web log's
  // sockets, the worker's pipe) and the default signal state back, although our threads block
  // the termination signals and the web server ignores SIGPIPE. Unlike the worker it gets no
  // parent-death signal: a browser it starts must outlive us.
  utils::SpawnSpec spec;
  spec.program = "xdg-open";
  spec.search_path = true;
  spec.args = {"xdg-open", target};
  // The panel's activation token, if one came with the click, so the desktop lets what the
  // opener starts come to the front.
  ActivationEnvironment env;
  for (char* const* e = env.envp(); *e != nullptr; ++e) spec.env.emplace_back(*e);
  utils::Result<pid_t> pid = utils::SpawnProcess(spec);
  // A missing opener or a failing one is ignored by every caller: the click simply has no effect.
  if (!pid) return;
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace display
