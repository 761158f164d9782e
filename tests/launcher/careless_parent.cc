// Runs a program the way a careless parent leaves it: SIGCHLD ignored and every signal blocked,
// both of which survive exec. Usage: careless_parent <program> [args...].

#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigset_t all;
  sigfillset(&all);
  if (sigaction(SIGCHLD, &ignore, nullptr) != 0 || sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
    std::perror("signal settings");
    return 2;
  }
  execv(argv[1], argv + 1);
  std::perror("execv");
  return 127;
}
