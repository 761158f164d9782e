// The desktop opener: `xdg-open <target>` found on PATH, started without a shell so the target
// is one argument whatever it holds. Without a desktop environment xdg-open runs the browser
// itself and returns only when it closes, so each opener is started and waited for on a task of
// its own: the caller (the menu, Exit) never waits for it.

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "display/actions/actions.h"
#include "display/actions/activation_token.h"
#include "utils/base/environment.h"
#include "utils/base/task_group.h"
#include "utils/runtime/log.h"
#include "utils/supervision/spawn.h"

namespace display {
namespace {

// Never destroyed: an opener may still be waiting for its program while the process ends.
utils::TaskGroup& Openers() {
  static auto* openers = new utils::TaskGroup();
  return *openers;
}

// Starts the opener and waits for it; a failure is one log line.
void RunOpener(const std::string& target, const utils::Environment& env) {
  // The shared start gives the opener /dev/null as input, none of our other files (the web log's
  // sockets, the worker's pipe) and the default signal state back, although our threads block
  // the termination signals and the web server ignores SIGPIPE. Unlike the worker it gets no
  // parent-death signal: a browser it starts must outlive us.
  utils::SpawnSpec spec;
  spec.program = "xdg-open";
  spec.search_path = true;
  spec.args = {"xdg-open", target};
  spec.env = env;
  utils::Result<pid_t> pid = utils::SpawnProcess(spec);
  if (!pid) {
    utils::Log("Error opening " + target + ": " + pid.error().message);
    return;
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      utils::Log("Error opening " + target + ": waitpid: " + utils::ErrnoText(errno));
      return;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    utils::Log("Error opening " + target + ": xdg-open ended with status " +
               std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    utils::Log("Error opening " + target + ": xdg-open was ended by signal " +
               std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")");
  }
}

}  // namespace

void OpenWithDesktop(const std::string& target) {
  // The panel's activation token is taken now, on the click's thread, so it goes with this click
  // and lets the desktop bring what the opener starts to the front.
  ActivationEnvironment activation;
  utils::Environment env;
  for (char* const* e = activation.envp(); *e != nullptr; ++e) env.emplace_back(*e);
  const utils::Status started =
      Openers().Start("opener", [target, env = std::move(env)] { RunOpener(target, env); });
  if (!started) utils::Log("Error opening " + target + ": " + started.error().message);
}

void WaitForOpenersForTesting() { Openers().WaitAll(); }

}  // namespace display
