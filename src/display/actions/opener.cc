// The desktop opener: `xdg-open <target>` found on PATH, started without a shell so the target
// is one argument whatever it holds, and waited for.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "display/actions/actions.h"
#include "display/tray/activation_token.h"

namespace display {

void OpenWithDesktop(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // The opener must not read our standard input or inherit any other file of ours (sockets of
  // the web log, the worker's pipe).
  (void)posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Our threads block the termination signals and the web server ignores SIGPIPE; the opener
  // and the browser it may start get the defaults back.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  (void)posix_spawnattr_setsigdefault(&attr, &all);
  (void)posix_spawnattr_setsigmask(&attr, &none);
  (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char program[] = "xdg-open";
  std::string argument = target;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = -1;
  ActivationEnvironment env;  // hands on the panel's activation token, if one came with the click
  const int err = posix_spawnp(&pid, program, &actions, &attr, argv, env.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // A missing opener or a failing one is ignored by every caller: the click simply has no effect.
  if (err != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace display
