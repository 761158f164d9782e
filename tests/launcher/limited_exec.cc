// Runs a program under a process limit of its own, as `prlimit --nproc` would, for the
// thread-creation tests. Reads KELDO_LIMIT_NPROC (the limit), KELDO_LIMIT_EXEC (the program) and,
// when run as root, KELDO_LIMIT_UID. The limit counts every process and thread of a user, so it
// must count ours alone: root is exempt from it and switches to KELDO_LIMIT_UID, a user id nobody
// else uses, or an account that others may use when KELDO_LIMIT_NAMESPACE is set; any other user,
// and that account, gets a user namespace of its own, where the count starts from this process.
// Exits with 77 when neither is possible.

#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main() {
  const char* limit = std::getenv("KELDO_LIMIT_NPROC");
  const char* exec = std::getenv("KELDO_LIMIT_EXEC");
  if (limit == nullptr || exec == nullptr) return 2;
  const bool root = geteuid() == 0;
  if (root) {
    const char* uid_text = std::getenv("KELDO_LIMIT_UID");
    if (uid_text == nullptr) return 2;
    const auto id = static_cast<uid_t>(std::stoul(uid_text));
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
      std::perror("switching user");
      return 77;
    }
  }
  if ((!root || std::getenv("KELDO_LIMIT_NAMESPACE") != nullptr) &&
      unshare(CLONE_NEWUSER) != 0) {
    std::perror("unshare");
    return 77;
  }
  const rlim_t n = std::stoul(limit);
  const rlimit nproc{n, n};
  if (setrlimit(RLIMIT_NPROC, &nproc) != 0) {
    std::perror("setrlimit");
    return 77;
  }
  char* argv[] = {const_cast<char*>(exec), nullptr};
  execve(exec, argv, environ);
  std::perror("execve");
  return 127;
}
